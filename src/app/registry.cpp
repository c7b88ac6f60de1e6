#include "app/registry.hpp"

#include <exception>
#include <new>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "common/work_done.hpp"

namespace tarvend::app {

using nlohmann::json;

Reply ok_null() { return Value(nullptr); }
Reply ok(Value value) { return value; }
Reply reject_text(std::string text) { return std::unexpected(Value(std::move(text))); }
Reply reject_record(Value record) { return std::unexpected(std::move(record)); }
Reply reject_ai_record(const Value& record) { return std::unexpected(Value(tarvend::json::dump(record))); }

std::string command_not_found(std::string_view name) {
  return "Command " + tarvend::json::excerpt(name) + " not found";
}

bool Channel::send(const nlohmann::ordered_json& message) const {
  return shell_ != nullptr && shell_->send_channel(window_, id_, message);
}

bool Channel::open() const { return shell_ != nullptr && shell_->has_window(window_); }

std::optional<std::uint64_t> parse_channel_reference(std::string_view text) {
  constexpr std::string_view kPrefix = "channel:";
  if (!text.starts_with(kPrefix) || text.size() == kPrefix.size() || text.size() > kPrefix.size() + 20) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  for (char c : text.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

Invocation::Invocation(AppHandle& app, std::string command, const json& args, std::string window,
                       platform::RequestText text)
    : app_(app), command_(std::move(command)), args_(args), window_(std::move(window)), text_(std::move(text)) {}

std::string Invocation::invalid_args(std::string_view key, std::string_view message) const {
  // Every reader quotes values as short excerpts; this bounds the whole of a message
  // however a reader put it together.
  constexpr std::size_t kMaxReaderMessageBytes = 1024;
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + tarvend::json::excerpt(message, kMaxReaderMessageBytes);
}

std::string Invocation::state_not_managed(std::string_view field) const {
  return "state not managed for field `" + std::string(field) + "` on command `" + command_ + "`";
}

using tarvend::json::invalid_type;

Result<const json*> Invocation::required(std::string_view key) const {
  if (args_.is_object()) {
    const auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return std::unexpected(invalid_args(key, "command " + command_ + " missing required key " + std::string(key)));
}

const json* Invocation::present(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> Invocation::text(std::string_view key) const {
  auto view = text_view(key);
  if (!view) return std::unexpected(std::move(view).error());
  return std::string(*view);
}

Result<std::string_view> Invocation::text_view(std::string_view key) const {
  auto raw = required(key);
  if (!raw) return std::unexpected(raw.error());
  if (!(*raw)->is_string()) return std::unexpected(invalid_args(key, invalid_type(**raw, "a string")));
  return std::string_view((*raw)->get_ref<const std::string&>());
}

Result<secret::SecretBytes> Invocation::take_secret_text(std::string_view key) const {
  auto raw = required(key);
  if (!raw) return std::unexpected(raw.error());
  if (!(*raw)->is_string()) return std::unexpected(invalid_args(key, invalid_type(**raw, "a string")));
  // The arguments belong to this request alone (the shells hand them over by
  // reference to a value of their own, and a task holds its own copy), and nothing
  // reads them after the command: the secret is wiped where it lies.
  auto& text = const_cast<json&>(**raw).get_ref<std::string&>();
  return secret::SecretBytes::take(text);
}

Result<std::optional<std::string>> Invocation::optional_text(std::string_view key) const {
  const json* raw = present(key);
  if (raw == nullptr) return std::optional<std::string>();
  if (!raw->is_string()) return std::unexpected(invalid_args(key, invalid_type(*raw, "a string")));
  return std::optional<std::string>(raw->get<std::string>());
}

PathResult<std::string> Invocation::path(std::string_view key) const {
  auto read = text(key);
  if (!read) return std::unexpected(PathRefusal{std::move(read).error()});
  if (unicode::holds_nul(*read)) return std::unexpected(PathRefusal{});
  return std::move(*read);
}

PathResult<std::optional<std::string>> Invocation::optional_path(std::string_view key) const {
  auto read = optional_text(key);
  if (!read) return std::unexpected(PathRefusal{std::move(read).error()});
  if (*read && unicode::holds_nul(**read)) return std::unexpected(PathRefusal{});
  return std::move(*read);
}

using tarvend::json::read_i64;
using tarvend::json::read_u64;

Result<std::uint64_t> Invocation::u64(std::string_view key) const {
  auto raw = required(key);
  if (!raw) return std::unexpected(raw.error());
  auto v = read_u64(**raw);
  if (!v) return std::unexpected(invalid_args(key, v.error()));
  return *v;
}

Result<std::optional<std::uint64_t>> Invocation::optional_u64(std::string_view key) const {
  const json* raw = present(key);
  if (raw == nullptr) return std::optional<std::uint64_t>();
  auto v = read_u64(*raw);
  if (!v) return std::unexpected(invalid_args(key, v.error()));
  return std::optional<std::uint64_t>(*v);
}

Result<std::int64_t> Invocation::i64(std::string_view key) const {
  auto raw = required(key);
  if (!raw) return std::unexpected(raw.error());
  auto v = read_i64(**raw);
  if (!v) return std::unexpected(invalid_args(key, v.error()));
  return *v;
}

Result<std::optional<std::int64_t>> Invocation::optional_i64(std::string_view key) const {
  const json* raw = present(key);
  if (raw == nullptr) return std::optional<std::int64_t>();
  auto v = read_i64(*raw);
  if (!v) return std::unexpected(invalid_args(key, v.error()));
  return std::optional<std::int64_t>(*v);
}

Result<bool> Invocation::boolean(std::string_view key) const {
  auto raw = required(key);
  if (!raw) return std::unexpected(raw.error());
  if (!(*raw)->is_boolean()) return std::unexpected(invalid_args(key, invalid_type(**raw, "a boolean")));
  return (*raw)->get<bool>();
}

Result<std::optional<bool>> Invocation::optional_boolean(std::string_view key) const {
  const json* raw = present(key);
  if (raw == nullptr) return std::optional<bool>();
  if (!raw->is_boolean()) return std::unexpected(invalid_args(key, invalid_type(*raw, "a boolean")));
  return std::optional<bool>(raw->get<bool>());
}

Result<json> Invocation::value(std::string_view key) const {
  auto raw = required(key);
  if (!raw) return std::unexpected(raw.error());
  return **raw;
}

Result<std::optional<json>> Invocation::optional_value(std::string_view key) const {
  const json* raw = present(key);
  if (raw == nullptr) return std::optional<json>();
  return std::optional<json>(*raw);
}

Result<void> Invocation::refuse_repeated_members() const {
  // Without a kept text nothing was repeated anywhere in the request.
  if (!text_.text) return {};
  if (auto repeat = tarvend::json::first_repeated_member(*text_.text, text_.args_path)) {
    return std::unexpected(invalid_args(tarvend::json::excerpt(repeat->member),
                                        "duplicate field `" + tarvend::json::excerpt(repeat->name) + "`"));
  }
  return {};
}

Result<Channel> Invocation::channel(std::string_view key) const {
  auto raw = required(key);
  if (!raw) return std::unexpected(raw.error());
  std::optional<std::uint64_t> id;
  if ((*raw)->is_string()) id = parse_channel_reference((*raw)->get_ref<const std::string&>());
  if (!id) {
    return std::unexpected("invalid channel value `" + tarvend::json::excerpt(tarvend::json::dump(**raw)) +
                           "` for argument `" +
                           std::string(key) + "` of command `" + command_ +
                           "`: expected a text of the form channel:ID");
  }
  return Channel(&app_.shell(), window_, *id);
}

CommandRegistry::CommandRegistry(const std::vector<CommandEntry>& commands) {
  for (const auto& entry : commands) commands_.emplace(std::string(entry.name), entry);
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, entry] : commands_) out.push_back(name);
  return out;
}

namespace {

// An exception escaping a handler is a fault of ours, reported as a rejection rather
// than taking the process down. A lack of memory met after the handler's work took
// effect (a long answer built after its commit) says that the work stands.
template <class Answer, class Call>
Answer guarded(const std::string& command, Call&& call) {
  const std::uint64_t done_before = work_done::count();
  try {
    return call();
  } catch (const std::bad_alloc&) {
    if (work_done::count() != done_before) {
      return std::unexpected(Value(platform::succeeded_but_unshown("command " + command)));
    }
    return std::unexpected(
        Value("INTERNAL_ERROR: command " + command + " failed: " + std::string(platform::kAnswerOutOfMemory)));
  } catch (const std::exception& e) {
    return std::unexpected(Value("INTERNAL_ERROR: command " + command + " failed: " + e.what()));
  } catch (...) {
    return std::unexpected(Value("INTERNAL_ERROR: command " + command + " failed"));
  }
}

void answer(const Reply& reply, const platform::Responder& responder) {
  if (reply) {
    responder(true, *reply);
  } else {
    responder(false, reply.error());
  }
}

// The parsed arguments kept only the last of a repeated member: such a request could
// mean two things and is refused before anything reads it. True when it was refused.
bool refused_as_ambiguous(Invocation& invocation, const platform::Responder& responder) {
  if (auto unique = invocation.refuse_repeated_members(); !unique) {
    responder(false, Value(std::move(unique).error()));
    return true;
  }
  return false;
}

// Runs the handler and answers once. A written success goes to the responder as the
// text it is, never through a value.
void serve(const Handler& handler, Invocation& invocation, const platform::Responder& responder) {
  // Readers' messages name where in the arguments a refused value stands.
  const tarvend::json::ArgumentsInView in_view(invocation.arguments());
  if (refused_as_ambiguous(invocation, responder)) return;
  if (const WrittenHandler written = handler.written_handler()) {
    const WrittenReply reply = guarded<WrittenReply>(invocation.command(), [&] { return written(invocation); });
    if (reply) {
      responder.written(true, reply->view());
    } else {
      responder(false, reply.error());
    }
    return;
  }
  answer(guarded<Reply>(invocation.command(), [&] { return handler(invocation); }), responder);
}

// The answer to a waiting request that was not started, in its command's own form.
void answer_not_started(const CommandEntry& entry, Invocation& invocation, WaitingRefusal refusal,
                        const platform::Responder& responder) {
  const std::string why = waiting_refusal_text(refusal, invocation.app().runtime().max_waiting());
  if (entry.refused == nullptr) {
    responder(false, Value(why));
    return;
  }
  answer(guarded<Reply>(invocation.command(), [&] { return entry.refused(invocation, why); }), responder);
}

// The responder of a waiting task: the task's place among the bounded ones goes back
// as its answer goes out, before the answer is written, so a client that sends its
// next request once an answer has come never finds the place still taken.
platform::Responder giving_back(const AsyncRuntime::WaitingThread::Place& place, platform::Responder responder) {
  auto inner = std::make_shared<const platform::Responder>(std::move(responder));
  return platform::Responder(
      [place, inner](bool ok, const Value& value) {
        place.give_back();
        (*inner)(ok, value);
      },
      [place, inner](bool ok, std::string_view text) {
        place.give_back();
        inner->written(ok, text);
      });
}

// A command served later, on a task: the task holds its own copy of the arguments,
// the one a command may wipe. The arguments are let go as soon as the answer is out,
// before the responder, which marks a large request as still in flight.
std::function<void()> served_later(AppHandle& app, const CommandEntry& entry, const std::string& command,
                                   const json& args, const platform::RequestText& text, const std::string& window,
                                   platform::Responder responder) {
  return [&app, entry, command, args = json(args), text = platform::RequestText(text), window,
          responder = std::move(responder)]() mutable {
    {
      Invocation invocation(app, command, args, window, text);
      serve(entry.handler, invocation, responder);
    }
    args = json();
    text = {};
  };
}

}  // namespace

Reply Handler::operator()(Invocation& invocation) const {
  if (value_ != nullptr) return value_(invocation);
  if (arrival_ != nullptr) {
    Arrival arrived = arrival_(invocation);
    if (!arrived) return std::unexpected(std::move(arrived).error());
    return (*arrived)();
  }
  WrittenReply reply = written_(invocation);
  if (!reply) return std::unexpected(std::move(reply).error());
  auto value = tarvend::json::parse_ordered(reply->view());
  if (!value) return reject_text("INTERNAL_ERROR: command " + invocation.command() + " wrote a reply that is not JSON");
  return std::move(*value);
}

bool CommandRegistry::handle(AppHandle& app, const std::string& command, const json& args, const std::string& window,
                             platform::Responder responder) const {
  return handle(app, command, args, platform::RequestText{}, window, std::move(responder));
}

bool CommandRegistry::handle(AppHandle& app, const std::string& command, const json& args,
                             const platform::RequestText& text, const std::string& window,
                             platform::Responder responder) const {
  const auto it = commands_.find(command);
  if (it == commands_.end()) return false;
  const CommandEntry entry = it->second;
  // A success whose line cannot be made is answered as failed, naming the command
  // whose work stands.
  const std::string unshown = platform::succeeded_but_unshown("command " + command);
  responder.set_unshown_success(unshown);
  if (entry.mode == RunMode::AtOnce) {
    Invocation invocation(app, command, args, window, text);
    serve(entry.handler, invocation, responder);
    return true;
  }
  if (entry.mode == RunMode::Waiting) {
    Invocation invocation(app, command, args, window, text);
    const tarvend::json::ArgumentsInView in_view(invocation.arguments());
    if (refused_as_ambiguous(invocation, responder)) return true;
    if (entry.checked_first != nullptr) {
      // A fault in the checks is answered as a rejection, as a handler's is.
      const auto refusal = guarded<std::optional<Reply>>(command, [&] { return entry.checked_first(invocation); });
      if (refusal) {
        answer(*refusal, responder);
        return true;
      }
    }
    // The thread first: a request that registers itself as it arrives (a stream) can
    // then no longer be refused, and one that gets no thread has changed nothing.
    auto thread = app.runtime().start_waiting();
    if (!thread) {
      answer_not_started(entry, invocation, thread.error(), responder);
      return true;
    }
    platform::Responder placed = giving_back(thread->place(), std::move(responder));
    placed.set_unshown_success(unshown);
    if (const ArrivalHandler arrival = entry.handler.arrival_handler()) {
      Arrival arrived = guarded<Arrival>(command, [&] { return arrival(invocation); });
      if (!arrived) {
        placed(false, arrived.error());
        return true;  // the thread ends having run nothing
      }
      thread->run([command, rest = std::move(*arrived), responder = std::move(placed)]() mutable {
        const Reply reply = guarded<Reply>(command, rest);
        // What the work held goes before its answer, and so before the responder,
        // which marks a large request as still in flight.
        rest = nullptr;
        answer(reply, responder);
      });
      return true;
    }
    thread->run(served_later(app, entry, command, args, text, window, std::move(placed)));
    return true;
  }
  auto job = served_later(app, entry, command, args, text, window, std::move(responder));
  if (entry.mode == RunMode::Task) {
    app.runtime().spawn(std::move(job));
  } else {
    app.runtime().spawn_blocking(std::move(job));
  }
  return true;
}

}  // namespace tarvend::app
