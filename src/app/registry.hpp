#pragma once
// The registry of named commands behind one `handle` operation. A command's handler
// reads its arguments through the Invocation, calls its one serving operation and
// turns the result into a Reply: the JSON result, or the rejection value (an error
// text as a JSON string, or an error record as a JSON value for the families that
// reject with records).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/long_text.hpp"
#include "common/secret_bytes.hpp"
#include "platform/shell.hpp"
#include "app/app.hpp"

namespace tarvend::app {

using Value = nlohmann::ordered_json;
using Reply = std::expected<Value, Value>;

// Replies.
Reply ok_null();
Reply ok(Value value);
// Rejection with an error text (the common case).
Reply reject_text(std::string text);
// Rejection with an error record as a JSON value (planning transport, provisioning
// runtime, review lifecycle and Save As journal families).
Reply reject_record(Value record);
// Rejection of the AI commands: the JSON text of the AI error record.
Reply reject_ai_record(const Value& record);

// A page callback passed as a channel reference ("channel:" + decimal digits).
// Messages are delivered in the order they are sent.
class Channel {
 public:
  Channel(platform::Shell* shell, std::string window, std::uint64_t id)
      : shell_(shell), window_(std::move(window)), id_(id) {}
  // Keys keep their order (a sorted value keeps its sorted order). False when the
  // page did not take the message: its window (or, in the desktop program, its page)
  // is gone.
  bool send(const nlohmann::ordered_json& message) const;
  // Whether the window whose page passed the channel still exists; a message sent
  // after it is gone reaches nobody.
  bool open() const;
  std::uint64_t id() const { return id_; }
  const std::string& window() const { return window_; }

 private:
  platform::Shell* shell_;
  std::string window_;
  std::uint64_t id_;
};

// Parses "channel:" + decimal digits.
std::optional<std::uint64_t> parse_channel_reference(std::string_view text);

// Why a path argument was not read: a missing or mistyped argument (its invalid-args
// text), or a text that holds a NUL (`invalid_args` empty).
struct PathRefusal {
  std::string invalid_args;
  bool holds_nul() const { return invalid_args.empty(); }
};
template <class T>
using PathResult = std::expected<T, PathRefusal>;

class Invocation {
 public:
  // `text` is the request as sent, when parsing hid a repeated member name in it.
  Invocation(AppHandle& app, std::string command, const nlohmann::json& args, std::string window,
             platform::RequestText text = {});

  AppHandle& app() const { return app_; }
  const std::string& command() const { return command_; }
  // The calling window's label (the caller's identity for in-process authorities).
  const std::string& window() const { return window_; }
  // The arguments object as the request gave it.
  const nlohmann::json& arguments() const { return args_; }

  // Value arguments. A missing key or a value of another type fails with
  // "invalid args `KEY` for command `NAME`: MESSAGE".
  Result<std::string> text(std::string_view key) const;
  // The same text read in place, for a long one (a manuscript's content): the view
  // lasts as long as the invocation's arguments.
  Result<std::string_view> text_view(std::string_view key) const;
  // A secret text argument (an API key): copied once into a buffer that zeroes
  // itself, and wiped from the request's arguments, which are not read again.
  Result<secret::SecretBytes> take_secret_text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  // A path argument: a text the command hands to the file system, or to a program it
  // starts, as a path. Every path argument is read here. A text that holds a NUL names
  // no path (the system calls stop at the NUL and would act on the shorter path before
  // it), so it is refused before anything else looks at it, and the command answers
  // that refusal as its own invalid path (TARVEND_PATH); nothing is read, written or
  // started for it.
  PathResult<std::string> path(std::string_view key) const;
  PathResult<std::optional<std::string>> optional_path(std::string_view key) const;
  // Any JSON value (present; null is a value).
  Result<nlohmann::json> value(std::string_view key) const;
  Result<std::optional<nlohmann::json>> optional_value(std::string_view key) const;
  // A typed input record read by the record's own reader, whose error text becomes
  // the reader message of the invalid-args text.
  template <class T, class Reader>
  Result<T> record(std::string_view key, Reader reader) const {
    auto raw = required(key);
    if (!raw) return std::unexpected(raw.error());
    auto parsed = reader(**raw);
    if (!parsed) return std::unexpected(invalid_args(key, parsed.error()));
    return std::move(*parsed);
  }
  // Success when the arguments as sent hold no object with a member given twice at any
  // depth; otherwise the invalid-args text for the argument it stands in, with the
  // message "duplicate field `NAME`". The registry asks before every command.
  Result<void> refuse_repeated_members() const;
  // A channel argument: "invalid channel value ..." when not a channel reference.
  Result<Channel> channel(std::string_view key) const;
  // A registered shared object: "state not managed for field `FIELD` on command `NAME`".
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view field) const {
    auto object = app_.state().get<T>();
    if (!object) return std::unexpected(state_not_managed(field));
    return object;
  }

  std::string invalid_args(std::string_view key, std::string_view message) const;
  std::string state_not_managed(std::string_view field) const;

 private:
  // The value under `key`, or the missing-key text.
  Result<const nlohmann::json*> required(std::string_view key) const;
  // The value under `key` unless missing or null.
  const nlohmann::json* present(std::string_view key) const;

  AppHandle& app_;
  std::string command_;
  const nlohmann::json& args_;
  std::string window_;
  platform::RequestText text_;
};

// Reads an argument into `name` or returns its text as the rejection.
#define TARVEND_ARG(name, expr)                                                     \
  auto name##_read = (expr);                                                        \
  if (!name##_read) return ::tarvend::app::reject_text(std::move(name##_read).error()); \
  auto name = std::move(*name##_read)

// Reads a path argument into `name`; a missing or mistyped one rejects with its text,
// and one that holds a NUL is answered with `invalid_path`, the command's own answer to
// a path it cannot use.
#define TARVEND_PATH(name, expr, invalid_path)                                             \
  auto name##_read = (expr);                                                               \
  if (!name##_read) {                                                                      \
    if (!name##_read.error().holds_nul()) {                                                \
      return ::tarvend::app::reject_text(std::move(name##_read.error().invalid_args));     \
    }                                                                                      \
    return (invalid_path);                                                                 \
  }                                                                                        \
  auto name = std::move(*name##_read)

enum class RunMode {
  AtOnce,        // on the delivering thread, before handle returns
  Task,          // a task of the shared async runtime
  TaskBlocking,  // a task whose work runs on the runtime's blocking pool
  // A task that may wait long on something outside the program (a provider's answer,
  // the user in a dialog, a program it started): it runs on a thread of its own, so it
  // never waits for a free thread and never keeps one from another command. Only so
  // many wait at once (AsyncRuntime's bound); one more is refused at once
  // (CommandEntry::refused).
  Waiting,
};

// What serves a command: a function that answers with a Reply, or, for a long
// answer (a list of many records), one whose success comes already written as
// compact JSON text, which the shells send as it stands (see platform::Responder).
using ValueHandler = Reply (*)(Invocation&);
using WrittenReply = std::expected<LongText, Value>;
using WrittenHandler = WrittenReply (*)(Invocation&);
// A waiting command that must exist from the moment its request arrives (a stream the
// page may cancel right after sending it): its arrival part runs on the delivering
// thread and either answers at once (an error) or hands back the rest of the work,
// which runs as the waiting task and answers when it ends. The rest takes nothing
// from the Invocation by reference.
using RestOfWork = std::function<Reply()>;
using Arrival = std::expected<RestOfWork, Value>;
using ArrivalHandler = Arrival (*)(Invocation&);

class Handler {
 public:
  constexpr Handler() = default;
  constexpr Handler(std::nullptr_t) {}
  constexpr Handler(ValueHandler value) : value_(value) {}
  constexpr Handler(WrittenHandler written) : written_(written) {}
  constexpr Handler(ArrivalHandler arrival) : arrival_(arrival) {}

  constexpr ValueHandler value_handler() const { return value_; }
  constexpr WrittenHandler written_handler() const { return written_; }
  constexpr ArrivalHandler arrival_handler() const { return arrival_; }
  // The answer as a value, whichever form the handler gives (a written text is read
  // back); for callers that want the value itself.
  Reply operator()(Invocation& invocation) const;

  friend constexpr bool operator==(const Handler& handler, std::nullptr_t) {
    return handler.value_ == nullptr && handler.written_ == nullptr && handler.arrival_ == nullptr;
  }

 private:
  ValueHandler value_ = nullptr;
  WrittenHandler written_ = nullptr;
  ArrivalHandler arrival_ = nullptr;
};

// How a waiting command answers a request that was not started (too many wait
// already, or no thread could be made for it), in the command's own error form; `why`
// says which in a sentence. The request was neither run nor registered anywhere, so
// the page may send it again.
using WaitingRefusalHandler = Reply (*)(Invocation&, std::string_view why);

// A waiting command's quick checks (its arguments, a path on disk), which wait on
// nothing outside the program: they run on the delivering thread before the request
// takes a place, so a request they refuse is answered at once, in the order it came,
// and never holds a place. Nothing to answer lets the request go on; the checks are
// free to run again where the command runs.
using WaitingCheck = std::optional<Reply> (*)(Invocation&);

struct CommandEntry {
  std::string_view name;
  RunMode mode;
  Handler handler;
  // Waiting commands: the answer to a request that was not started; without one it is
  // rejected with `why` as its text.
  WaitingRefusalHandler refused = nullptr;
  // Waiting commands: checks made before a place is taken, when it has any.
  WaitingCheck checked_first = nullptr;
};

class CommandRegistry {
 public:
  explicit CommandRegistry(const std::vector<CommandEntry>& commands);

  // Handles one request: false when the name is not registered (nothing is
  // answered; the shell rejects with "Command NAME not found"). Otherwise the
  // responder is called exactly once, now or when the task ends.
  bool handle(AppHandle& app, const std::string& command, const nlohmann::json& args, const std::string& window,
              platform::Responder responder) const;
  // The same with the request's text as sent, for the readers that look at it.
  bool handle(AppHandle& app, const std::string& command, const nlohmann::json& args,
              const platform::RequestText& text, const std::string& window, platform::Responder responder) const;

  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandEntry, std::less<>> commands_;
};

// "Command NAME not found".
std::string command_not_found(std::string_view name);

}  // namespace tarvend::app
