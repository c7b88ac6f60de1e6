#pragma once
// The page's side door into the back end, without the window system: a page sends
// {"id": N, "cmd": NAME, "args": OBJECT}; NAME is a registered command (answered by
// the command registry) or one of the few shell services the page may use, named
// "plugin:SERVICE|COMMAND". Every other service name is refused. The window system
// (GTK in the program, a fake in tests) supplies dialogs, event delivery and window
// destruction through PageHost.
//
// Everything here runs on the thread that owns the windows, except the responders,
// which may be called from any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "platform/shell.hpp"

namespace tarvend::platform {

class Opener;

// The page's address. Fixed for good: the planning writer pairing records the page's
// origin, and a changed origin would lock the user out of their planning data.
inline constexpr std::string_view kPageScheme = "tarvend";
inline constexpr std::string_view kPageOrigin = "tarvend://localhost";

// The page's content security policy, sent with every embedded file and repeated in
// index.html: scripts, styles and everything else only from the embedded files; no
// inline script, no plug-ins, no frames, no form posts.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'";

// What a window's page receives when the user asks to close that window. A page that
// listens for it closes the window itself (plugin:window|destroy) when it is ready.
inline constexpr std::string_view kCloseRequestedEvent = "tarvend://close-requested";

// "tarvend://localhost/" + the configured page address ("index.html").
std::string page_url(std::string_view address);
// Whether `uri` is a page of ours (the fixed origin followed by a path).
bool is_page_url(std::string_view uri);

// Event names: letters, digits, "-", "/", ":" and "_", at most 256 bytes.
bool is_valid_event_name(std::string_view name);

// JSON text with every non-ASCII character escaped (and invalid UTF-8 replaced).
std::string ascii_json(const nlohmann::ordered_json& value);
std::string ascii_json(const nlohmann::json& value);

// A script that calls window.__TARVEND__.<function>(arguments...), each argument a
// text from ascii_json, so no byte of a value can end the expression early.
std::string page_call(std::string_view function, const std::vector<std::string>& json_arguments);

// The script that answers request `id`: window.__TARVEND__.__reply(ID,OK,VALUE), VALUE
// written into it by `append_value` in its ASCII form. Where the memory cannot hold it
// (an answer of hundreds of megabytes, its ASCII form larger still), std::bad_alloc
// leaves with nothing made, and the responder answers the request all the same (see
// Responder), so the page never waits for an answer that will not come.
std::string reply_script(std::uint64_t id, bool ok, const std::function<void(std::string&)>& append_value);

// The script put into each page of ours before its own scripts: window.__TARVEND__
// with invoke, Channel, listen, emit and emitTo.
std::string_view page_bridge_script();

// The bridge benchmark (TARVEND_BRIDGE_BENCH=N in the desktop program): script message
// handlers of the page that only exist while it runs, and the script that times N
// app_health invokes against N bare echoes through `kBridgeBenchEchoHandler`, in
// interleaved batches, and posts {"count", "batches", "invokeMs", "echoMs"} (medians
// of the per-call times of the batches) or {"error"} to `kBridgeBenchResultHandler`.
// The program answers an echo with window.__TARVEND_BENCH__.echoed(TEXT).
inline constexpr const char* kBridgeBenchEchoHandler = "tarvendBenchEcho";
inline constexpr const char* kBridgeBenchResultHandler = "tarvendBenchResult";
inline constexpr unsigned kBridgeBenchMaxCount = 1'000'000;
std::string bridge_bench_script(unsigned count);
// The count of TARVEND_BRIDGE_BENCH: nullopt when unset or empty; an error text when
// it is not a whole number from 1 to kBridgeBenchMaxCount.
std::expected<std::optional<unsigned>, std::string> bridge_bench_count(const char* value);

// What the bridge needs of the window system.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // Native file choosers, shown without blocking; `done` runs once with the choice
  // (nullopt when the user cancels).
  virtual void show_open_dialog(const std::string& window, const OpenDialogOptions& options,
                                std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
  virtual void show_save_dialog(const std::string& window, const SaveDialogOptions& options,
                                std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // Hands an event to one window's page.
  virtual void deliver_event(const std::string& window, std::string_view event,
                             const nlohmann::ordered_json& payload) = 0;
  // Destroys a window soon, after the current request has been answered.
  virtual void destroy_window(const std::string& window) = 0;
  // Runs slow work (the file manager's D-Bus call) away from the window thread.
  virtual void run_in_background(std::function<void()> job) = 0;
};

class PageBridge {
 public:
  using InvokeHandler = std::function<bool(const std::string& command, const nlohmann::json& args,
                                           const RequestText& text, const std::string& window,
                                           Responder responder)>;

  PageBridge(PageHost& host, Opener& opener) : host_(host), opener_(&opener) {}

  // The shell's opener at the time the loop starts (a test may have replaced it).
  void set_opener(Opener& opener) { opener_ = &opener; }

  // The program's command registry (ShellCallbacks::on_invoke).
  void set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }

  // Serves one message of the page of `window`: {"id": N, "cmd": NAME, "args": OBJECT}.
  // `responder_for(id, name)` makes the responder that answers it; that responder is
  // called exactly once. A message without a usable id cannot be answered: the
  // error says why and nothing else happens. One the memory cannot hold is answered as
  // failed, kAnswerOutOfMemory, where its first bytes give its id.
  using ResponderFactory = std::function<Responder(std::uint64_t id, const std::string& name)>;
  Result<void> handle(const std::string& window, std::string_view message, const ResponderFactory& responder_for);
  // Answers a message the memory could not hold, as handle does: `message` holds its
  // first bytes at least.
  Result<void> answer_unheld(std::string_view message, const ResponderFactory& responder_for);

  // Events from the back end: to every page that listens for `event`, or to one.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  void emit_to(const std::string& window, std::string_view event, const nlohmann::ordered_json& payload);

  bool listens(const std::string& window, std::string_view event) const;
  // The window's page is gone (reloaded, crashed or destroyed): drop its listeners.
  void forget_window(const std::string& window);

 private:
  void serve(const std::string& window, const std::string& name, const nlohmann::json& args, Responder respond);
  // handle, where the message can be held in memory.
  Result<void> handle_held(const std::string& window, std::string_view message, const ResponderFactory& responder_for);
  // Serves a message read whole, `respond` made for it: `repeated_outer`, the member
  // name its outermost object gave twice; `repeated_any`, whether any object did.
  void dispatch(const std::string& window, const std::string& name, nlohmann::json& request,
                const std::optional<std::string>& repeated_outer, bool repeated_any, std::string_view message,
                Responder& respond);

  PageHost& host_;
  Opener* opener_;
  InvokeHandler invoke_;
  // window label -> event name -> listener ids of that page
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> listeners_;
};

// The dialog options a page passes under "options" (title, defaultPath, filters of
// {name, extensions}, directory, multiple); the errors name the offending key.
Result<OpenDialogOptions> read_open_dialog_options(const nlohmann::json& options);
Result<SaveDialogOptions> read_save_dialog_options(const nlohmann::json& options);

}  // namespace tarvend::platform
