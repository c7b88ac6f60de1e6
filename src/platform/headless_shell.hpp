#pragma once
// A shell without a window: requests arrive as JSON lines on an input stream and
// replies, events and channel messages leave as JSON lines on an output stream.
//
//   in:  {"id": ANY, "cmd": NAME, "args": OBJECT, "window": LABEL}
//        {"id": ANY, "destroyWindow": LABEL}
//        {"id": ANY, "dialog": PATH_OR_NULL}   (answer of the dialog open now, else of
//                                               the next one to open)
//        One thing a line: cmd, destroyWindow and dialog exclude each other. A line
//        the bounded JSON reader refuses (not JSON, nested too deep, a number out of
//        range) is answered "invalid request line: ..." with its id when readable. A
//        line the memory cannot hold is answered "out of memory", with its id where
//        its first bytes give it, and the next line is read.
//   out: {"id": ANY, "ok": VALUE} | {"id": ANY, "err": VALUE}
//        {"event": NAME, "payload": VALUE}
//        {"channel": "channel:N", "message": VALUE}
//        Once an output line cannot be written whole, no further line is written and
//        no further request is read or started; the requests already running end as
//        at the end of the input, standard error names the cause (and the length of a
//        cut line the output's file keeps) and the run ends with kAnswersLostStatus.
//
// Its windows show the page at the desktop shell's fixed address (the configured
// page, index.html for a window opened by a request), so whatever the back end takes
// from a window's address is the same here as in the desktop program.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/heap_policy.hpp"
#include "platform/line_output.hpp"
#include "platform/shell.hpp"

namespace tarvend::platform {

// The exit status of a run whose output was lost.
inline constexpr int kAnswersLostStatus = 3;

class HeadlessShell final : public Shell {
 public:
  // Output to a stream (tests), or to a file descriptor written by nothing else
  // (tarvend-invoke's standard output). `stop_input`, when given, ends a read of the
  // input that waits for the next line: it is called once the output is lost.
  HeadlessShell(std::istream& in, std::ostream& out, std::string identifier);
  HeadlessShell(std::istream& in, int out_fd, std::string identifier, std::function<void()> stop_input = {});

  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() override;
  std::expected<std::filesystem::path, std::string> resource_dir() override;
  const std::string& identifier() const override { return identifier_; }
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

  // Native dialogs here stay open until an answer arrives, as a user would take a
  // while to choose: each takes the oldest queued answer, or waits for the next one.
  // An answer text is the chosen location: an absolute path, or a file:// address of
  // one; any other text is a location that is not a local file.
  // nullopt: the user cancels.
  void queue_dialog_answer(std::optional<std::string> answer);
  // From now on every dialog, open or to come, is cancelled (the input has ended).
  void close_dialogs();
  // Waits until `count` dialogs are open at once; false after `timeout` without.
  bool wait_for_open_dialogs(std::size_t count, std::chrono::milliseconds timeout);
  // The settings of every save dialog shown so far, in order.
  std::vector<SaveDialogOptions> save_dialogs_shown();

 private:
  void write_line(const std::string& line);
  // One line made of `parts` in order, written without joining them first.
  void write_line_parts(std::initializer_list<std::string_view> parts);
  // `large` marks a large request (empty otherwise); its responder keeps a copy.
  void handle_line(const std::string& line, ShellCallbacks& callbacks, const LargeRequestMark& large);
  // Answers a request line the memory could not hold, as failed with
  // kAnswerOutOfMemory, its id where its first bytes give it; wipes and frees `line`.
  void answer_unheld(std::string& line);
  void destroy_window(const std::string& label, ShellCallbacks& callbacks);
  // The next answer for a dialog now open; nullopt when it is cancelled.
  std::optional<std::string> await_dialog_answer(std::unique_lock<std::mutex>& lock);

  std::istream& in_;
  LineOutput out_;
  std::function<void()> stop_input_;
  std::string identifier_;
  std::mutex state_mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
  std::map<std::string, std::string, std::less<>> windows_;  // label -> the page's address
  std::deque<std::optional<std::string>> dialog_answers_;
  std::condition_variable dialogs_changed_;
  std::size_t open_dialogs_ = 0;
  bool dialogs_closed_ = false;
  std::vector<SaveDialogOptions> save_dialogs_shown_;
};

}  // namespace tarvend::platform
