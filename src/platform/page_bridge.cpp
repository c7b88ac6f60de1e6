/*
 * Takes the JSON messages a page sends, carries out what they ask and answers through a responder
 * made for the request's id. PageBridge::handle reads the message and covers a lack of memory;
 * dispatch checks its shape and parts the names, those beginning with "plugin:" going to serve and
 * the others to the registry's callback. serve works through the host and the opener, and some of
 * its answers come after it has returned. The listener table, kept by window and event name, is
 * changed by listen, unlisten and forget_window, and decides which windows an event is delivered
 * to.
 */
#include "platform/page_bridge.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <new>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "common/json.hpp"
#include "platform/opener.hpp"

namespace tarvend::platform {

using nlohmann::json;
using nlohmann::ordered_json;

// Leading slashes are dropped and one is put back, so "a.html", "/a.html" and "//a.html" all give
// the same URL.
std::string page_url(std::string_view address) {
  while (address.starts_with('/')) address.remove_prefix(1);
  return std::string(kPageOrigin) + "/" + std::string(address);
}

// The slash right after the origin is required: without it, a longer host name that merely begins
// with the origin's text would pass. The bare origin is refused too, and the size is tested before
// the index is used.
bool is_page_url(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.size() > kPageOrigin.size() && uri[kPageOrigin.size()] == '/';
}

// Takes 1 to 256 bytes of the listed ASCII characters. "job/done:1" passes; "job.done", a name
// with a space and one with an accented letter do not.
bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string ascii_json(const ordered_json& value) {
  std::string out;
  tarvend::json::append(out, value, true);
  return out;
}

std::string ascii_json(const json& value) {
  std::string out;
  tarvend::json::append(out, value, true);
  return out;
}

// The arguments are joined as they stand, with no quoting or escaping, so the caller must pass
// finished JSON texts. Function "f" with the arguments 1 and "a" (quotes included) gives
// window.__TARVEND__.f(1,"a"); as the script.
std::string page_call(std::string_view function, const std::vector<std::string>& json_arguments) {
  std::string script = "window.__TARVEND__.";
  script += function;
  script += '(';
  for (std::size_t i = 0; i < json_arguments.size(); ++i) {
    if (i > 0) script += ',';
    script += json_arguments[i];
  }
  script += ");";
  return script;
}

// The callback appends the value straight to the script, so a long answer needs no string of its
// own first. It must append one JSON value: for id 7, success and null the result is
// window.__TARVEND__.__reply(7,true,null); as a whole. The fault point stands in for an allocation
// that fails.
std::string reply_script(std::uint64_t id, bool ok, const std::function<void(std::string&)>& append_value) {
  if (fault::hit(kFaultAnswerLine)) throw std::bad_alloc();
  std::string script = "window.__TARVEND__.__reply(" + std::to_string(id) + (ok ? ",true," : ",false,");
  append_value(script);
  script += ");";
  return script;
}

namespace {

// The shell services a page may call. Everything else named "plugin:..." is refused.
enum class Service {
  DialogOpen,
  DialogSave,
  EventEmit,
  EventEmitTo,
  EventListen,
  EventUnlisten,
  OpenerOpenPath,
  OpenerReveal,
  WindowDestroy,
  ResourcesClose,
};

// The whole name must match, case included. A new service needs an enum value, an entry in this
// table (whose size is fixed in its type) and a case in PageBridge::serve.
std::optional<Service> find_service(std::string_view name) {
  struct Entry {
    std::string_view name;
    Service service;
  };
  static constexpr std::array<Entry, 10> kServices{{
      {"plugin:dialog|open", Service::DialogOpen},
      {"plugin:dialog|save", Service::DialogSave},
      {"plugin:event|emit", Service::EventEmit},
      {"plugin:event|emit_to", Service::EventEmitTo},
      {"plugin:event|listen", Service::EventListen},
      {"plugin:event|unlisten", Service::EventUnlisten},
      {"plugin:opener|open_path", Service::OpenerOpenPath},
      {"plugin:opener|reveal_item_in_dir", Service::OpenerReveal},
      {"plugin:window|destroy", Service::WindowDestroy},
      {"plugin:resources|close", Service::ResourcesClose},
  }};
  for (const auto& entry : kServices) {
    if (entry.name == name) return entry.service;
  }
  return std::nullopt;
}

// Reads the arguments of one service call; errors name the key and the call.
class Args {
 public:
  // Both arguments are kept as references, so this object must not outlive them. Work that goes on
  // after serve returns therefore captures copied or moved values and not this reader.
  Args(const std::string& name, const json& args) : name_(name), args_(args) {}

  std::string invalid(std::string_view key, std::string_view message) const {
    return "invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + std::string(message);
  }

  // A member that is null counts as missing, which lets a page send null for an optional argument.
  // The pointer leads into the arguments themselves and is good only as long as they are.
  const json* present(std::string_view key) const {
    const auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  Result<std::string> text(std::string_view key) const {
    const json* value = present(key);
    if (value == nullptr) return fail(invalid(key, "missing required key " + std::string(key)));
    if (!value->is_string()) return fail(invalid(key, "expected a string"));
    return value->get<std::string>();
  }

  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const json* value = present(key);
    if (value == nullptr) return std::optional<std::string>();
    if (!value->is_string()) return fail(invalid(key, "expected a string"));
    return std::optional<std::string>(value->get<std::string>());
  }

  Result<std::uint64_t> u64(std::string_view key) const {
    const json* value = present(key);
    if (value == nullptr) return fail(invalid(key, "missing required key " + std::string(key)));
    // The library keeps signed and unsigned integers apart, so a non-negative number held as
    // signed is accepted as well. A negative number is refused, and so is a floating-point one
    // even when it is whole.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return fail(invalid(key, "expected a non-negative integer"));
  }

  Result<std::string> event_name() const {
    auto name = text("event");
    if (!name) return name;
    if (!is_valid_event_name(*name)) {
      return fail(invalid("event", "event names use letters, digits, `-`, `/`, `:` and `_`"));
    }
    return name;
  }

  json payload() const {
    const json* value = present("payload");
    return value == nullptr ? json(nullptr) : *value;
  }

  // A local path the page hands to the desktop: absolute and existing.
  Result<std::filesystem::path> local_path(std::string_view key, const json& value) const {
    // The value comes apart from its key, so that the elements of a list can be checked one by one
    // while the error still names the list's key.
    if (!value.is_string()) return fail(invalid(key, "expected a string"));
    const std::filesystem::path path(value.get<std::string>());
    if (!path.is_absolute()) return fail(invalid(key, "path is not absolute"));
    std::error_code ec;
    // With an error code given, a check that itself fails returns false and does not throw: a path
    // that may not be looked at is reported as not existing. Links are followed, so one whose
    // target is gone is refused.
    if (!std::filesystem::exists(path, ec)) return fail(invalid(key, "path does not exist"));
    return path;
  }

 private:
  const std::string& name_;
  const json& args_;
};

// One malformed filter fails the whole list; none is skipped. A missing or null list means no
// filters, and a filter whose list of extensions is empty is accepted.
Result<std::vector<DialogFilter>> read_filters(const json& options) {
  std::vector<DialogFilter> filters;
  const auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return filters;
  if (!it->is_array()) return fail("filters must be a list");
  for (const auto& raw : *it) {
    if (!raw.is_object()) return fail("each filter must be an object");
    DialogFilter filter;
    const auto name = raw.find("name");
    if (name == raw.end() || !name->is_string()) return fail("a filter needs a name");
    filter.name = name->get<std::string>();
    const auto extensions = raw.find("extensions");
    if (extensions == raw.end() || !extensions->is_array()) return fail("a filter needs a list of extensions");
    for (const auto& extension : *extensions) {
      if (!extension.is_string()) return fail("extensions must be strings");
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

Result<std::optional<std::string>> read_optional_string(const json& options, std::string_view key) {
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string(key) + " must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Missing and null both mean false. Other types are refused and not converted, so the string
// "true" is an error.
Result<bool> read_flag(const json& options, std::string_view key) {
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail(std::string(key) + " must be a boolean");
  return it->get<bool>();
}

ordered_json path_json(const std::filesystem::path& path) { return path.string(); }

// What both dialogs take: title, default path and filters. Null options are none.
template <class Options>
Result<bool> read_common_options(const json& options, Options& out) {
  // The result tells whether options were given; false leaves the caller's defaults as they are.
  // All three values are read before the first is stored, so a failure leaves the output
  // unchanged.
  if (options.is_null()) return false;
  if (!options.is_object()) return fail("options must be an object");
  auto title = read_optional_string(options, "title");
  if (!title) return fail(title.error());
  auto default_path = read_optional_string(options, "defaultPath");
  if (!default_path) return fail(default_path.error());
  auto filters = read_filters(options);
  if (!filters) return fail(filters.error());
  out.title = std::move(*title);
  out.default_path = std::move(*default_path);
  out.filters = std::move(*filters);
  return true;
}

}  // namespace

Result<OpenDialogOptions> read_open_dialog_options(const json& options) {
  OpenDialogOptions out;
  auto given = read_common_options(options, out);
  if (!given) return fail(given.error());
  if (!*given) return out;
  auto directory = read_flag(options, "directory");
  if (!directory) return fail(directory.error());
  auto multiple = read_flag(options, "multiple");
  if (!multiple) return fail(multiple.error());
  out.directory = *directory;
  out.multiple = *multiple;
  return out;
}

Result<SaveDialogOptions> read_save_dialog_options(const json& options) {
  SaveDialogOptions out;
  // Whether options were given does not matter here: a save dialog reads nothing beyond the common
  // ones.
  auto given = read_common_options(options, out);
  if (!given) return fail(given.error());
  return out;
}

// An error comes back only when no usable request id could be read, so that there was nobody to
// answer. A refused command is a success here, because its refusal has gone out through the
// responder.
Result<void> PageBridge::handle(const std::string& window, std::string_view message,
                                const ResponderFactory& responder_for) {
  try {
    return handle_held(window, message, responder_for);
  } catch (const std::bad_alloc&) {
    // Before the request had its responder: answered here, where its id can be read.
    return answer_unheld(message, responder_for);
  }
}

Result<void> PageBridge::answer_unheld(std::string_view message, const ResponderFactory& responder_for) {
  const auto id = id_of_unheld(message);
  // The id must be an unsigned number, as in a message that could be held: 7 is answered, while
  // "7" or -1 ends in an error for the caller.
  if (!id.is_number_unsigned()) return fail("a page message the memory cannot hold");
  responder_for(id.get<std::uint64_t>(), std::string())(false, std::string_view(kAnswerOutOfMemory));
  return {};
}

Result<void> PageBridge::handle_held(const std::string& window, std::string_view message,
                                     const ResponderFactory& responder_for) {
  // Repeated member names are noted while reading and judged later in dispatch, when there is a
  // responder to carry the refusal.
  tarvend::json::RepeatedKeys repeated;
  if (fault::hit(kFaultRequestUnheld)) throw std::bad_alloc();
  auto parsed = tarvend::json::read_document(message, &repeated);
  if (!parsed) {
    // A message is answered whenever its id can be read (it is JSON apart from its depth
    // or a number's range, or its id came whole before the fault); the page would
    // otherwise wait for it for ever.
    const auto id = tarvend::json::member_of_refused(message, "id");
    if (id && id->is_number_unsigned()) {
      responder_for(id->get<std::uint64_t>(), std::string())(false, "invalid request: " + parsed.error().message);
      return {};
    }
    return fail("a page message that is not JSON: " + parsed.error().message);
  }
  json& request = *parsed;
  if (!request.is_object()) return fail("a page message that is not an object");
  const auto id = request.find("id");
  // The id is settled before the command is looked at, since without it no answer can be
  // addressed.
  if (id == request.end() || !id->is_number_unsigned()) return fail("a page message without a request id");
  const auto cmd = request.find("cmd");
  // A missing or non-string cmd becomes an empty name and does not end the request here: the id is
  // known by now, so dispatch can answer with the reason.
  const std::string name = cmd != request.end() && cmd->is_string() ? cmd->get<std::string>() : std::string();
  Responder respond = responder_for(id->get<std::uint64_t>(), name);
  try {
    dispatch(window, name, request, repeated.outer, repeated.any, message, respond);
  } catch (const std::bad_alloc&) {
    // Nothing was started (a command answers its own lack of memory): a refusal.
    respond(false, std::string_view(kAnswerOutOfMemory));
  }
  return {};
}

void PageBridge::dispatch(const std::string& window, const std::string& name, json& request,
                          const std::optional<std::string>& repeated_outer, bool repeated_any,
                          std::string_view message, Responder& respond) {
  // Comes before any use of the members: with cmd given twice, for example, there would be no
  // telling which command was meant.
  if (repeated_outer) {
    respond(false, "invalid request: `" + tarvend::json::excerpt(*repeated_outer) + "` given twice");
    return;
  }
  if (name.empty()) {
    respond(false, "invalid request: cmd must be a command name");
    return;
  }
  // Starting from an empty object makes missing and null args look like a call without arguments,
  // so later lookups find an object in every case.
  json args = json::object();
  if (const auto it = request.find("args"); it != request.end() && !it->is_null()) {
    if (!it->is_object()) {
      respond(false, "invalid request: args must be an object");
      return;
    }
    // Moved, not copied: a secret among the arguments stays in one place, where
    // the command that takes it wipes it.
    args = std::move(*it);
  }
  // The prefix alone decides the route: a name that has it is not offered to the registry, even
  // when serve does not know it.
  if (name.starts_with("plugin:")) {
    serve(window, name, args, respond);
    return;
  }
  // Readers that must refuse a repeated member name find it in the message as sent.
  RequestText text;
  // The message is a view that need not last beyond this call. A shared copy can be kept by a
  // command that finishes later, and it is made only when some name is repeated.
  if (repeated_any) text = {std::make_shared<const std::string>(message), {"args"}};
  // The registry answers through the responder, now or when its task ends; it
  // leaves an unknown name to us.
  if (!invoke_ || !invoke_(name, args, text, window, respond)) respond(false, "Command " + tarvend::json::excerpt(name) + " not found");
}

// The responder is taken by value so that callbacks can hold copies after this call ends. Each
// case must answer or pass a copy to what will answer; one that did neither would leave the page's
// request open.
void PageBridge::serve(const std::string& window, const std::string& name, const json& args, Responder respond) {
  const auto service = find_service(name);
  if (!service) {
    respond(false, "Command " + tarvend::json::excerpt(name) + " not allowed");
    return;
  }
  const Args read(name, args);
  auto reject = [&respond](const std::string& text) { respond(false, text); };

  switch (*service) {
    case Service::DialogOpen: {
      // The contains test is needed: on a const object, the library's operator[] must not be used
      // with a key that is missing.
      auto options = read_open_dialog_options(args.contains("options") ? args["options"] : json(nullptr));
      if (!options) return reject(read.invalid("options", options.error()));
      // Copied out because the options are local and the dialog's callback may run after they are
      // gone.
      const bool multiple = options->multiple;
      host_.show_open_dialog(window, *options,
                             [respond, multiple](std::optional<std::vector<std::filesystem::path>> chosen) {
                               // A dialog closed without a choice is a success with null, not an
                               // error. With multiple set, one chosen file "/a" is answered as the
                               // list ["/a"]; without it, as the string "/a".
                               if (!chosen || chosen->empty()) return respond(true, nullptr);
                               if (!multiple) return respond(true, path_json(chosen->front()));
                               ordered_json paths = ordered_json::array();
                               for (const auto& path : *chosen) paths.push_back(path_json(path));
                               respond(true, paths);
                             });
      return;
    }
    case Service::DialogSave: {
      auto options = read_save_dialog_options(args.contains("options") ? args["options"] : json(nullptr));
      if (!options) return reject(read.invalid("options", options.error()));
      host_.show_save_dialog(window, *options, [respond](std::optional<std::filesystem::path> chosen) {
        respond(true, chosen ? path_json(*chosen) : ordered_json(nullptr));
      });
      return;
    }
    case Service::EventListen: {
      auto event = read.event_name();
      if (!event) return reject(event.error());
      auto handler = read.u64("handler");
      if (!handler) return reject(handler.error());
      // The page's own handler number serves as the listener's id: it is returned here and
      // expected back as eventId when the page unlistens.
      listeners_[window][*event].insert(*handler);
      return respond(true, *handler);
    }
    case Service::EventUnlisten: {
      auto event = read.event_name();
      if (!event) return reject(event.error());
      auto listener = read.u64("eventId");
      if (!listener) return reject(listener.error());
      // An unknown window, event or id changes nothing and is still answered as a success, so
      // unlistening twice does no harm.
      if (auto page = listeners_.find(window); page != listeners_.end()) {
        if (auto ids = page->second.find(*event); ids != page->second.end()) {
          ids->second.erase(*listener);
          // The emptied entry has to go: emit and listens look only at whether the event's key is
          // there, and an empty entry would still count as listening.
          if (ids->second.empty()) page->second.erase(ids);
        }
      }
      return respond(true, nullptr);
    }
    case Service::EventEmit: {
      auto event = read.event_name();
      if (!event) return reject(event.error());
      // The sender is not left out: its own window gets the event too when it listens. Delivery is
      // handed to the host before the answer is given.
      emit(*event, read.payload());
      return respond(true, nullptr);
    }
    case Service::EventEmitTo: {
      auto target = read.text("target");
      if (!target) return reject(target.error());
      auto event = read.event_name();
      if (!event) return reject(event.error());
      // A target that does not listen is no error; the page gets the same answer either way.
      emit_to(*target, *event, read.payload());
      return respond(true, nullptr);
    }
    case Service::OpenerOpenPath: {
      const json* raw = read.present("path");
      if (raw == nullptr) return reject(read.invalid("path", "missing required key path"));
      auto path = read.local_path("path", *raw);
      if (!path) return reject(path.error());
      // Refused and not ignored, since the file would otherwise open in another application than
      // the one asked for. A null value counts as not given.
      if (read.present("with") != nullptr) {
        return reject(read.invalid("with", "opening with a chosen application is not supported"));
      }
      auto opened = opener_->open_path(*path);
      if (!opened) return reject("failed to open path: " + opened.error());
      return respond(true, nullptr);
    }
    case Service::OpenerReveal: {
      std::vector<std::filesystem::path> paths;
      // The list wins when both keys are present. All its paths are checked before any is shown,
      // so one bad path refuses the whole request.
      if (const json* list = read.present("paths"); list != nullptr) {
        if (!list->is_array() || list->empty()) return reject(read.invalid("paths", "expected a non-empty list"));
        for (const auto& raw : *list) {
          auto path = read.local_path("paths", raw);
          if (!path) return reject(path.error());
          paths.push_back(std::move(*path));
        }
      } else if (const json* single = read.present("path"); single != nullptr) {
        auto path = read.local_path("path", *single);
        if (!path) return reject(path.error());
        paths.push_back(std::move(*path));
      } else {
        return reject(read.invalid("paths", "missing required key paths"));
      }
      Opener* opener = opener_;
      // Revealing can block on the file manager's reply, so it is done away from this thread. The
      // task captures the opener's pointer and not the bridge; the opener must therefore outlive
      // it.
      host_.run_in_background([opener, paths = std::move(paths), respond] {
        for (const auto& path : paths) {
          auto shown = opener->reveal_item_in_dir(path);
          // The first failure ends the loop and is the answer; items shown before it stay shown.
          if (!shown) return respond(false, "failed to reveal item in folder: " + shown.error());
        }
        respond(true, nullptr);
      });
      return;
    }
    case Service::WindowDestroy: {
      auto label = read.optional_text("label");
      if (!label) return reject(label.error());
      // A page closes its own window only.
      if (*label && **label != window) return reject(read.invalid("label", "a page may destroy only its own window"));
      // The answer goes out first, while the page that waits for it still has its window.
      respond(true, nullptr);
      host_.destroy_window(window);
      return;
    }
    case Service::ResourcesClose: {
      // The page holds no shell resources (images, menus, trays), so nothing is open.
      auto rid = read.u64("rid");
      // The number is checked for its form only; any non-negative integer is answered as closed.
      if (!rid) return reject(rid.error());
      return respond(true, nullptr);
    }
  }
}

// Works in two passes: the listening windows' names are copied first and the event is delivered
// afterwards. Delivering inside the first loop would break the iteration if a delivery led to a
// change in the listener table.
void PageBridge::emit(std::string_view event, const ordered_json& payload) {
  std::vector<std::string> targets;
  for (const auto& [window, events] : listeners_) {
    if (events.contains(event)) targets.push_back(window);
  }
  for (const auto& window : targets) host_.deliver_event(window, event, payload);
}

void PageBridge::emit_to(const std::string& window, std::string_view event, const ordered_json& payload) {
  // An event for a window that does not listen at this moment is dropped; it is not kept for a
  // later listener.
  if (listens(window, event)) host_.deliver_event(window, event, payload);
}

bool PageBridge::listens(const std::string& window, std::string_view event) const {
  const auto page = listeners_.find(window);
  return page != listeners_.end() && page->second.contains(event);
}

// Drops all of the window's listeners at once. Until then emit goes on choosing the window as a
// target, even if it is gone. An unknown name changes nothing.
void PageBridge::forget_window(const std::string& window) { listeners_.erase(window); }

}  // namespace tarvend::platform
