#pragma once
// The desktop shell on Linux: GTK 3 windows, each showing the embedded front end in
// a WebKitGTK web view, with the page's bridge to the back end.
//
// The page is served from the asset table under the fixed address
// tarvend://localhost/ and may reach nothing else: navigation elsewhere is refused,
// a strict content security policy applies, and the bridge only forwards registered
// commands and the few shell services a page may use. The web view keeps its data
// (local storage) in the profile directory $XDG_DATA_HOME/<identifier>/EBWebView.
//
// With TARVEND_DESKTOP_TRACE=1 in the environment the shell writes its window
// events, page loads, asset requests and bridge traffic (command names, outcomes
// and a digest of each reply, never arguments) as "tarvend-trace: " lines on
// standard error, and the page's console on standard output. The end-to-end check
// reads them; tracing changes nothing the page may do. With tracing on, also
// TARVEND_DESKTOP_RELOAD_AFTER=COMMAND reloads the page once, right after the first
// successful reply to COMMAND, so a check can see a second page load of one process.
//
// With TARVEND_BRIDGE_BENCH=N the page, once loaded, times N app_health invokes
// against N bare script-message echoes (answered at once, with nothing parsed or
// queued) in interleaved batches; the program prints both medians per call and
// their ratio on standard output and exits. Unset, the echo handlers do not exist.
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace tarvend::platform {

class AssetTable;

class GtkShell final : public Shell {
 public:
  GtkShell(std::string identifier, const AssetTable& assets);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  const std::string& identifier() const override;
  std::expected<void, std::string> create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) override;
  std::expected<std::string, std::string> window_url(std::string_view label) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override;
  bool send_channel(std::string_view window, std::uint64_t channel_id,
                    const nlohmann::ordered_json& message) override;
  std::optional<std::vector<std::filesystem::path>> dialog_open(const OpenDialogOptions& options) override;
  std::optional<ChosenLocation> dialog_save(const SaveDialogOptions& options) override;
  int run(ShellCallbacks callbacks) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvend::platform
