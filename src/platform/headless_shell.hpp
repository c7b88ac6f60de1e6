#pragma once
// A shell without a window: requests arrive as JSON lines on an input stream and
// replies, events and channel messages leave as JSON lines on an output stream.
//
//   in:  {"id": ANY, "cmd": NAME, "args": OBJECT, "window": LABEL}
//        {"id": ANY, "destroyWindow": LABEL}
//        {"id": ANY, "dialog": PATH_OR_NULL}   (answer of the next native dialog)
//        One thing a line: cmd, destroyWindow and dialog exclude each other. A line
//        the bounded JSON reader refuses (not JSON, nested too deep, a number out of
//        range) is answered "invalid request line: ..." with its id when readable.
//   out: {"id": ANY, "ok": VALUE} | {"id": ANY, "err": VALUE}
//        {"event": NAME, "payload": VALUE}
//        {"channel": "channel:N", "message": VALUE}
//
// Its windows show the page at the desktop shell's fixed address (the configured
// page, index.html for a window opened by a request), so whatever the back end takes
// from a window's address is the same here as in the desktop program.
#include <condition_variable>
#include <deque>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>

#include "platform/shell.hpp"

namespace tarvend::platform {

class HeadlessShell final : public Shell {
 public:
  HeadlessShell(std::istream& in, std::ostream& out, std::string identifier);

  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  const std::string& identifier() const override { return identifier_; }
  std::expected<void, std::string> create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) override;
  std::expected<std::string, std::string> window_url(std::string_view label) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override;
  void send_channel(std::string_view window, std::uint64_t channel_id,
                    const nlohmann::ordered_json& message) override;
  std::optional<std::vector<std::filesystem::path>> dialog_open(const OpenDialogOptions& options) override;
  std::optional<std::filesystem::path> dialog_save(const SaveDialogOptions& options) override;
  int run(ShellCallbacks callbacks) override;

  // Queues the answer of the next native dialog (nullopt: the user cancels).
  void queue_dialog_answer(std::optional<std::filesystem::path> answer);

 private:
  void write_line(const std::string& line);
  void handle_line(const std::string& line, ShellCallbacks& callbacks);
  void destroy_window(const std::string& label, ShellCallbacks& callbacks);

  std::istream& in_;
  std::ostream& out_;
  std::string identifier_;
  std::mutex out_mutex_;
  std::mutex state_mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
  std::map<std::string, std::string, std::less<>> windows_;  // label -> the page's address
  std::deque<std::optional<std::filesystem::path>> dialog_answers_;
};

}  // namespace tarvend::platform
