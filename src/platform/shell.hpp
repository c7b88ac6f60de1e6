#pragma once
// The narrow interface through which the program sees its application shell: the
// per-user directories, windows, events to the page, per-call channels, native
// dialogs and the event loop. One implementation hosts the real window (GTK +
// WebKitGTK); another runs without a window (tarvend-invoke and tests).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvend::platform {

class Opener;

struct WindowConfig {
  std::string label;
  std::string url;  // address of the page inside the embedded assets, e.g. "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;
  bool directory = false;
  bool multiple = false;
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // a folder, a file name or a full path
  std::vector<DialogFilter> filters;
  // The folder the dialog starts in and the name it proposes, each set exactly as
  // given (after `default_path`, which they override).
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> file_name;
};

// The location a user chose in a save dialog: a local path, or the reason it is not
// one (a location the dialog offered that is no local file).
using ChosenLocation = std::expected<std::filesystem::path, std::string>;

enum class RunEventKind { Exit, ExitRequested, WindowDestroyed };

struct RunEvent {
  RunEventKind kind;
  std::string label;  // the window's label for WindowDestroyed
};


// What a request is answered with, as failed, where the line of a refusal (or, in the
// desktop program, its reply script) cannot be made for want of memory: a refusal
// says nothing was done, and this one says why it says no more.
inline constexpr std::string_view kAnswerOutOfMemory = "out of memory";

// Each making of an answer's line from its value (the desktop program's reply script,
// from a value or a written text), as a system that gives no memory for it: the sink
// throws std::bad_alloc with nothing sent, and the request is answered as that lack is.
// (tarvend-invoke sends a written text as it stands, in parts: it makes no line of it.)
inline constexpr const char* kFaultAnswerLine = "shell.answer.line";

// Each request a shell takes in (tarvend-invoke's line, the desktop page's message),
// as a system that gives no memory to hold or read it: the request is answered as
// failed, kAnswerOutOfMemory, with its id where its first bytes give it, and the next
// one is taken.
inline constexpr const char* kFaultRequestUnheld = "shell.request.unheld";

// The id of a request that could not be held, where its first bytes (at most
// kUnheldIdBytes of them) give it whole as the outermost object's "id"; null otherwise,
// and where even that cannot be read for want of memory.
inline constexpr std::size_t kUnheldIdBytes = 4096;
nlohmann::json id_of_unheld(std::string_view first_bytes);

// The answer, as failed, to a request whose success cannot be shown for want of
// memory: what was done stands, and the text says so, lest the page take the work
// for undone. "{what} succeeded, but its answer cannot be shown: out of memory".
std::string succeeded_but_unshown(std::string_view what);

// Answers one request exactly once: ok=true with the reply value, or ok=false with
// the rejection value. A long reply (a list of many records) may come already written
// as compact JSON text; a shell that can send text as it stands gives a text sink,
// and a responder made from a value callback alone reads such a text back into a
// value first, so every caller sees the same answer either way.
//
// A sink that cannot make the answer's line for want of memory throws std::bad_alloc
// having sent nothing; the request is then answered all the same, as one whole line
// of a short text, and the program goes on: a success as `unshown_success` says
// (set by whoever knows what the request did), a refusal as kAnswerOutOfMemory.
class Responder {
 public:
  using ValueSink = std::function<void(bool ok, const nlohmann::ordered_json& value)>;
  // `json_text`: compact JSON, valid UTF-8, characters beyond ASCII as they are.
  using TextSink = std::function<void(bool ok, std::string_view json_text)>;

  Responder() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Responder> &&
             std::is_constructible_v<ValueSink, F>)
  Responder(F&& value) : value_(std::forward<F>(value)) {}
  Responder(ValueSink value, TextSink text) : value_(std::move(value)), text_(std::move(text)) {}

  void operator()(bool ok, const nlohmann::ordered_json& value) const;
  void written(bool ok, std::string_view json_text) const;
  explicit operator bool() const { return static_cast<bool>(value_); }

  // The text a success is answered with where it cannot be shown (see above);
  // succeeded_but_unshown("the request") until it is set.
  void set_unshown_success(std::string text) { unshown_success_ = std::move(text); }

 private:
  // Answers through `send`, or, where it finds no memory for the line, as failed.
  template <class Send>
  void answer(bool ok, Send&& send) const;

  ValueSink value_;
  TextSink text_;
  std::string unshown_success_;
};

// A request's text as the page or tarvend-invoke sent it, kept beside its parsed
// arguments only when parsing hid something a reader may have to refuse: an object
// member name given twice (the parsed value keeps the last). Empty otherwise.
struct RequestText {
  std::shared_ptr<const std::string> text;
  // The member names that lead from the outermost object to the arguments object
  // (none: the text is the arguments object itself).
  std::vector<std::string> args_path;
};

// What the program hands to the shell's event loop.
struct ShellCallbacks {
  // Runs once when the loop is ready, before any window exists; an error stops the
  // process ("Failed to setup app: error encountered during setup hook: " + text).
  std::function<std::expected<void, std::string>()> setup;
  std::function<void(const RunEvent&)> on_run_event;
  // A request of the page. The callee answers through the responder (possibly later,
  // from another thread). Returns false when the name is not registered; the shell
  // then rejects with "Command NAME not found".
  std::function<bool(const std::string& command, const nlohmann::json& args, const RequestText& text,
                     const std::string& window, Responder responder)>
      on_invoke;
};

class Shell {
 public:
  Shell();
  virtual ~Shell() = default;

  // The per-user directories: both are $XDG_DATA_HOME/local.morvik.desktop.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> app_local_data_dir() = 0;
  // The application's resource directory (shipped read-only files).
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;

  // The application identifier the shell was made with.
  virtual const std::string& identifier() const = 0;

  virtual std::expected<void, std::string> create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) = 0;
  // The address of the page that the window's web view shows now, as the shell knows
  // it (never as the page reports it). Safe from any thread and never waits for the
  // window system's thread. Fails with "window `LABEL` not found" when there is no
  // such window.
  virtual std::expected<std::string, std::string> window_url(std::string_view label) = 0;

  // Events to every window's page, or to one window's page; the payload's keys keep
  // their order.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // A message on a per-call channel that the page of `window` passed; its keys keep
  // their order. False when the message cannot reach the page: the window is gone
  // (or, in the desktop program, its page has been replaced or closed).
  virtual bool send_channel(std::string_view window, std::uint64_t channel_id,
                            const nlohmann::ordered_json& message) = 0;

  // Native dialogs. Blocking: called from task commands, never on the loop's thread.
  // nullopt when the user cancels.
  virtual std::optional<std::vector<std::filesystem::path>> dialog_open(const OpenDialogOptions& options) = 0;
  virtual std::optional<ChosenLocation> dialog_save(const SaveDialogOptions& options) = 0;

  // Runs the event loop until the application exits; returns the exit status.
  virtual int run(ShellCallbacks callbacks) = 0;

  // The desktop's opener (open a path, reveal an item in its folder); the system's
  // own unless a test installed another one. Install before the loop runs.
  Opener& opener();
  void set_opener(std::shared_ptr<Opener> opener);

 private:
  std::shared_ptr<Opener> opener_;
};

// The text of window_url's failure.
std::string window_not_found(std::string_view label);

// The per-user directory of the application identifier: $XDG_DATA_HOME (or
// ~/.local/share) joined with `identifier`. Error "unknown path" when neither is set.
std::expected<std::filesystem::path, std::string> xdg_data_dir(std::string_view identifier);

// The shipped read-only files: $TARVEND_RESOURCE_DIR, else "resources" beside the
// program. Error "unknown path" when the program's own path cannot be read.
std::expected<std::filesystem::path, std::string> default_resource_dir();

}  // namespace tarvend::platform
