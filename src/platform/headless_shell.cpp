#include "platform/headless_shell.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <new>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "common/json.hpp"
#include "platform/heap_policy.hpp"
#include "platform/page_bridge.hpp"
#include "common/secret_bytes.hpp"

namespace tarvend::platform {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {
// The page a window opened by a request shows, as the program's window `main` does.
constexpr std::string_view kDefaultPage = "index.html";
}  // namespace

// The input is read with no tie: a tied input (std::cin) flushes its output on every
// read, from the reading thread and past the output's lock, which can send a line
// that another thread is writing twice. Only the LineOutput writes and flushes.
HeadlessShell::HeadlessShell(std::istream& in, std::ostream& out, std::string identifier)
    : in_(in), out_(out), identifier_(std::move(identifier)) {
  in_.tie(nullptr);
}

HeadlessShell::HeadlessShell(std::istream& in, int out_fd, std::string identifier, std::function<void()> stop_input)
    : in_(in), out_(out_fd), stop_input_(std::move(stop_input)), identifier_(std::move(identifier)) {
  in_.tie(nullptr);
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_data_dir() { return xdg_data_dir(identifier_); }

std::expected<std::filesystem::path, std::string> HeadlessShell::app_local_data_dir() {
  return xdg_data_dir(identifier_);
}

std::expected<std::filesystem::path, std::string> HeadlessShell::resource_dir() { return default_resource_dir(); }

std::expected<void, std::string> HeadlessShell::create_window(const WindowConfig& config) {
  std::lock_guard lock(state_mutex_);
  if (!windows_.try_emplace(config.label, page_url(config.url)).second) {
    return std::unexpected("a window with label `" + config.label + "` already exists");
  }
  return {};
}

bool HeadlessShell::has_window(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  return windows_.contains(label);
}

std::expected<std::string, std::string> HeadlessShell::window_url(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(window_not_found(label));
  return it->second;
}

void HeadlessShell::write_line(const std::string& line) { write_line_parts({line}); }

void HeadlessShell::write_line_parts(std::initializer_list<std::string_view> parts) {
  // A lost output takes no more lines, so no more requests are read for it.
  if (!out_.write_line(parts) && stop_input_) stop_input_();
}

namespace {

// The output lines are JSON objects written member by member in their fixed order:
// {"event":E,"payload":P[,"window":W]}, {"channel":C,"message":M},
// {"id":I,"ok":V} and {"id":I,"err":V}.
std::string event_line(std::string_view event, const ordered_json& payload, const std::string_view* window) {
  std::string line = "{\"event\":";
  tarvend::json::append_string(line, event);
  line += ",\"payload\":";
  tarvend::json::append(line, payload);
  if (window != nullptr) {
    line += ",\"window\":";
    tarvend::json::append_string(line, *window);
  }
  line += '}';
  return line;
}

// `{"id":I,"ok":` or `{"id":I,"err":`.
std::string answer_head(const json& id, bool ok) {
  std::string head = "{\"id\":";
  tarvend::json::append(head, id);
  head += ok ? ",\"ok\":" : ",\"err\":";
  return head;
}

}  // namespace

void HeadlessShell::emit(std::string_view event, const ordered_json& payload) {
  write_line(event_line(event, payload, nullptr));
}

void HeadlessShell::emit_to(std::string_view label, std::string_view event, const ordered_json& payload) {
  write_line(event_line(event, payload, &label));
}

bool HeadlessShell::send_channel(std::string_view window, std::uint64_t channel_id, const ordered_json& message) {
  // Checked and written under one lock, so nothing is written once destroyWindow has
  // removed the window.
  std::lock_guard lock(state_mutex_);
  if (!windows_.contains(window)) return false;
  std::string line = "{\"channel\":";
  tarvend::json::append_string(line, "channel:" + std::to_string(channel_id));
  line += ",\"message\":";
  tarvend::json::append(line, message);
  line += '}';
  write_line(line);
  return true;
}

void HeadlessShell::queue_dialog_answer(std::optional<std::string> answer) {
  std::lock_guard lock(state_mutex_);
  dialog_answers_.push_back(std::move(answer));
  dialogs_changed_.notify_all();
}

void HeadlessShell::close_dialogs() {
  std::lock_guard lock(state_mutex_);
  dialogs_closed_ = true;
  dialogs_changed_.notify_all();
}

bool HeadlessShell::wait_for_open_dialogs(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_mutex_);
  return dialogs_changed_.wait_for(lock, timeout, [&] { return open_dialogs_ >= count; });
}

std::vector<SaveDialogOptions> HeadlessShell::save_dialogs_shown() {
  std::lock_guard lock(state_mutex_);
  return save_dialogs_shown_;
}

std::optional<std::string> HeadlessShell::await_dialog_answer(std::unique_lock<std::mutex>& lock) {
  ++open_dialogs_;
  dialogs_changed_.notify_all();
  dialogs_changed_.wait(lock, [this] { return !dialog_answers_.empty() || dialogs_closed_; });
  --open_dialogs_;
  if (dialog_answers_.empty()) return std::nullopt;
  auto answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return answer;
}

namespace {

// A dialog answer as the location a native dialog hands back.
ChosenLocation headless_chosen_location(const std::string& answer) {
  if (!answer.empty() && answer.front() == '/') return std::filesystem::path(answer);
  if (answer.starts_with("file://")) {
    GError* error = nullptr;
    gchar* local = g_filename_from_uri(answer.c_str(), nullptr, &error);
    if (local != nullptr) {
      std::filesystem::path path(local);
      g_free(local);
      return path;
    }
    g_clear_error(&error);
  }
  return std::unexpected("not a local file: " + tarvend::json::excerpt(answer));
}

}  // namespace

std::optional<std::vector<std::filesystem::path>> HeadlessShell::dialog_open(const OpenDialogOptions&) {
  std::unique_lock lock(state_mutex_);
  auto answer = await_dialog_answer(lock);
  if (!answer) return std::nullopt;
  auto location = headless_chosen_location(*answer);
  if (!location) return std::nullopt;  // an open dialog offers local files only
  return std::vector<std::filesystem::path>{*location};
}

std::optional<ChosenLocation> HeadlessShell::dialog_save(const SaveDialogOptions& options) {
  std::unique_lock lock(state_mutex_);
  save_dialogs_shown_.push_back(options);
  auto answer = await_dialog_answer(lock);
  if (!answer) return std::nullopt;
  return headless_chosen_location(*answer);
}

void HeadlessShell::destroy_window(const std::string& label, ShellCallbacks& callbacks) {
  {
    std::lock_guard lock(state_mutex_);
    if (windows_.erase(label) == 0) return;
  }
  if (callbacks.on_run_event) callbacks.on_run_event(RunEvent{RunEventKind::WindowDestroyed, label});
}

namespace {
// What a line may ask for; a line asks for exactly one of them.
constexpr std::array<const char*, 3> kLineActions = {"cmd", "destroyWindow", "dialog"};
}  // namespace

namespace {

enum class LineRead { Line, End, Unheld };

// Reads the next request line into `line`. A line the memory cannot hold (the stream
// keeps the bytes it took and takes no more) is read to its end and dropped: Unheld,
// `line` then holding what was taken of it. End at the input's end, and where the rest
// of such a line cannot be passed over either.
LineRead read_request_line(std::istream& in, std::string& line) {
  if (std::getline(in, line)) {
    return fault::hit(kFaultRequestUnheld) ? LineRead::Unheld : LineRead::Line;
  }
  if (!in.bad() || in.eof()) return LineRead::End;
  in.clear();
  in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  return in.bad() ? LineRead::End : LineRead::Unheld;
}

}  // namespace

void HeadlessShell::answer_unheld(std::string& line) {
  // The line's first bytes give its id; the rest, which may hold a secret, goes first.
  std::string first;
  try {
    first.assign(line, 0, std::min(line.size(), kUnheldIdBytes));
  } catch (const std::bad_alloc&) {
  }
  secret::secure_zero(line);
  std::string().swap(line);
  const json id = id_of_unheld(first);
  secret::secure_zero(first);
  try {
    write_line_parts({answer_head(id, false), "\"", kAnswerOutOfMemory, "\"}"});
  } catch (const std::bad_alloc&) {
    write_line_parts({"{\"id\":null,\"err\":\"", kAnswerOutOfMemory, "\"}"});
  }
}

void HeadlessShell::handle_line(const std::string& text, ShellCallbacks& callbacks, const LargeRequestMark& large) {
  tarvend::json::RepeatedKeys repeated;
  auto parsed = tarvend::json::read_document(text, &repeated);
  if (!parsed) {
    // A line that is JSON apart from its depth or a number's range, or whose id was read
    // before its fault, is answered with that id.
    json id = nullptr;
    if (auto found = tarvend::json::member_of_refused(text, "id")) id = std::move(*found);
    std::string line = answer_head(id, false);
    tarvend::json::append_string(line, "invalid request line: " + parsed.error().message);
    line += '}';
    write_line(line);
    return;
  }
  json& request = *parsed;
  const json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
  // The answer is written from the one value the command gave, or from its text.
  auto reply = [this, id](bool ok, const ordered_json& value) {
    std::string line = answer_head(id, ok);
    tarvend::json::append(line, value);
    line += '}';
    write_line(line);
  };
  auto reply_text = [this, id](bool ok, std::string_view text) {
    write_line_parts({answer_head(id, ok), text, "}"});
  };
  if (!request.is_object()) {
    reply(false, "invalid request line: expected an object");
    return;
  }
  if (repeated.outer) {
    reply(false, "invalid request line: `" + tarvend::json::excerpt(*repeated.outer) + "` given twice");
    return;
  }
  std::vector<std::string> asked;
  for (const char* action : kLineActions) {
    if (request.contains(action)) asked.emplace_back(action);
  }
  if (asked.size() > 1) {
    std::string named = asked.front();
    for (std::size_t i = 1; i < asked.size(); ++i) named += (i + 1 == asked.size() ? " and " : ", ") + asked[i];
    reply(false, "invalid request line: a line asks for one thing, not " + named + " together");
    return;
  }
  if (request.contains("destroyWindow")) {
    const auto& label = request["destroyWindow"];
    if (!label.is_string()) {
      reply(false, "invalid request line: destroyWindow takes a window label");
      return;
    }
    destroy_window(label.get<std::string>(), callbacks);
    reply(true, nullptr);
    return;
  }
  if (request.contains("dialog")) {
    const auto& answer = request["dialog"];
    if (answer.is_null()) {
      queue_dialog_answer(std::nullopt);
    } else if (answer.is_string()) {
      queue_dialog_answer(answer.get<std::string>());
    } else {
      reply(false, "invalid request line: dialog takes a path or null");
      return;
    }
    reply(true, nullptr);
    return;
  }
  if (!request.contains("cmd") || !request["cmd"].is_string()) {
    reply(false, "invalid request line: cmd must be a command name");
    return;
  }
  const std::string command = request["cmd"].get<std::string>();
  // Moved, not copied: a secret among the arguments stays in one place, where the
  // command that takes it wipes it.
  json args = request.contains("args") ? std::move(request["args"]) : json::object();
  // Readers that must refuse a repeated member name find it in the line as sent.
  RequestText request_text;
  if (repeated.any) request_text = {std::make_shared<const std::string>(text), {"args"}};
  std::string window = "main";
  if (request.contains("window")) {
    if (!request["window"].is_string()) {
      reply(false, "invalid request line: window must be a label");
      return;
    }
    window = request["window"].get<std::string>();
  }
  // The responder may be called from a task thread; each request is answered once.
  auto answered = std::make_shared<std::once_flag>();
  // A large request's mark goes with its answer, so the request counts as in flight
  // until whatever answers it has let go.
  auto answer_once = [this, answered, large](auto&& write) {
    std::call_once(*answered, [&] {
      write();
      std::lock_guard lock(state_mutex_);
      --pending_;
      idle_.notify_all();
    });
  };
  // A line the memory cannot hold leaves as std::bad_alloc, with nothing written and
  // the request not yet answered: the responder answers it with a short line.
  Responder responder(
      [answer_once, reply](bool ok, const ordered_json& value) {
        answer_once([&] {
          if (fault::hit(kFaultAnswerLine)) throw std::bad_alloc();
          reply(ok, value);
        });
      },
      [answer_once, reply_text](bool ok, std::string_view text) { answer_once([&] { reply_text(ok, text); }); });
  // Counted once its responder is made: from here on the request is answered through it.
  {
    std::lock_guard lock(state_mutex_);
    windows_.try_emplace(window, page_url(kDefaultPage));  // a request from a new label opens that window
    ++pending_;
  }
  try {
    const bool handled = callbacks.on_invoke && callbacks.on_invoke(command, args, request_text, window, responder);
    if (!handled) responder(false, "Command " + tarvend::json::excerpt(command) + " not found");
  } catch (const std::bad_alloc&) {
    // Nothing was started (a command answers its own lack of memory): a refusal.
    responder(false, std::string_view(kAnswerOutOfMemory));
  }
}

int HeadlessShell::run(ShellCallbacks callbacks) {
  if (callbacks.setup) {
    auto setup = callbacks.setup();
    if (!setup) {
      std::cerr << "Failed to setup app: error encountered during setup hook: " << setup.error() << std::endl;
      return 1;
    }
  }
  // Said once, as soon as the loss is known: the requests still running may take long.
  bool lost_told = false;
  auto tell_lost = [&] {
    const auto lost = out_.lost();
    if (!lost || lost_told) return;
    std::cerr << "the answers cannot be written any more: " << *lost << "; no further request is read";
    // A cut line that could not be taken back with certainty is named, so that whoever
    // reads the file knows what its last answer line is.
    if (const std::size_t cut = out_.cut_line_left(); cut > 0) {
      std::cerr << "; the answers end in a cut line of " << cut << " bytes, left in the file";
    }
    std::cerr << std::endl;
    lost_told = true;
  };
  std::string line;
  for (LineRead read; (read = read_request_line(in_, line)) != LineRead::End;) {
    // A line read before the output was lost is never started: its answer could not
    // be told.
    if (out_.lost()) break;
    if (read == LineRead::Unheld) {
      answer_unheld(line);
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      LargeRequestMark large = mark_if_large(line.size());
      handle_line(line, callbacks, large);
    } catch (const std::bad_alloc&) {
      // Reading the request, before it was counted or given a responder.
      answer_unheld(line);
      continue;
    }
    // A request may carry a secret (an API key): the line is wiped once served.
    secret::secure_zero(line);
    // A line far longer than requests usually are leaves no buffer of its size behind.
    if (line.capacity() >= kLargeRequestBytes) std::string().swap(line);
  }
  tell_lost();
  // No answer can come any more: a dialog still waiting for one is cancelled.
  close_dialogs();
  {
    std::unique_lock lock(state_mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }
  if (callbacks.on_run_event) callbacks.on_run_event(RunEvent{RunEventKind::ExitRequested, {}});
  std::vector<std::string> open;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [label, url] : windows_) open.push_back(label);
  }
  for (const auto& label : open) destroy_window(label, callbacks);
  if (callbacks.on_run_event) callbacks.on_run_event(RunEvent{RunEventKind::Exit, {}});
  tell_lost();
  return lost_told ? kAnswersLostStatus : 0;
}

}  // namespace tarvend::platform
