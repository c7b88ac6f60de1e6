#include "common/json.hpp"
#include "common/json_long_strings.hpp"
#include "common/secret_bytes.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace tarvend::json {

std::string dump(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

std::string dump(const OrderedJson& value) {
  std::string out;
  append(out, value);
  return out;
}

std::string dump_sorted(const OrderedJson& value) { return dump_sorted(to_sorted(value)); }

namespace {

// "not valid JSON at position N: WHY", or for a number out of range "number out of
// range at position N: NUMBER" (N: where the number starts).
std::string refusal_message(ParseError::Kind kind, std::size_t position, std::string_view detail) {
  std::string message = kind == ParseError::Kind::NumberOutOfRange ? "number out of range at position "
                                                                    : "not valid JSON at position ";
  message += std::to_string(position);
  message += ": ";
  message += detail;
  return message;
}

// The same refusal at another position.
ParseError moved_to(const ParseError& error, std::size_t position) {
  const std::size_t head = refusal_message(error.kind, error.position, "").size();
  return ParseError{error.kind, position,
                    refusal_message(error.kind, position, std::string_view(error.message).substr(head))};
}

// Builds a value from the parser's events with an explicit stack, never recursing.
// Containers deeper than kMaxNestingDepth stop the parse, or, for a reader that only
// wants what is within bounds, are skipped whole (the member that held one is noted).
template <class J>
class BoundedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  enum class TooDeep { Stop, Skip };

  BoundedBuilder(J& root, TooDeep too_deep) : root_(root), too_deep_(too_deep) {}
  // For a reader that skips what is too deep: notes whether the outermost object's member
  // `key` was read whole before the parse ended (a fault later in the text leaves it so).
  BoundedBuilder(J& root, std::string_view watched) : root_(root), too_deep_(TooDeep::Skip), watched_(watched) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool value) { return put(J(value)); }
  bool number_integer(number_integer_t value) { return put(J(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(J(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(J(value)); }
  bool string(string_t& value) { return put(J(std::move(value))); }
  bool binary(binary_t& value) { return put(J::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skipped_ > 0) return true;
    const bool outer = stack_.size() == 1;
    if (outer && too_deep_ == TooDeep::Skip) {
      outer_key_ = name;
      if (name == watched_) watched_whole_ = false;
    }
    auto& members = stack_.back()->template get_ref<typename J::object_t&>();
    // The last of a repeated member wins, as in every JSON reader; the repeat is noted.
    if constexpr (requires { members.try_emplace(std::move(name)); }) {
      auto [it, inserted] = members.try_emplace(std::move(name));
      if (!inserted) repeated(it->first, outer, it->second);
      slot_ = &it->second;
    } else {
      auto it = members.find(name);
      if (it != members.end()) {
        repeated(it->first, outer, it->second);
        slot_ = &it->second;
      } else {
        slot_ = &members.emplace(std::move(name), J()).first->second;
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const typename J::exception& error) {
    if (error.id == 406) {
      // Where the number starts: the parser stops right after it.
      const std::size_t start = position >= last_token.size() ? position - last_token.size() + 1 : position;
      error_ = ParseError{ParseError::Kind::NumberOutOfRange, start,
                          refusal_message(ParseError::Kind::NumberOutOfRange, start, excerpt(last_token))};
    } else {
      error_ = ParseError{ParseError::Kind::Syntax, position,
                          refusal_message(ParseError::Kind::Syntax, position, plain_reason(error.what()))};
    }
    return false;
  }

  // Set once the parse stopped for a fault.
  const std::optional<ParseError>& error() const { return error_; }
  bool repeated_keys() const { return repeated_keys_; }
  const std::optional<std::string>& repeated_outer_key() const { return repeated_outer_key_; }
  // Outer members whose value held a skipped container.
  const std::vector<string_t>& trimmed_outer_keys() const { return trimmed_outer_keys_; }
  bool watched_whole() const { return watched_whole_; }

 private:
  // The parser's message without its library decoration and without the text it read:
  // what comes after " - " in "[json.exception.parse_error.101] parse error at line 1,
  // column 2: syntax error while parsing value - invalid literal; last read: 'no'", up
  // to "; last read". What was read may be anything up to the fault, a secret in a
  // string cut short included, and has no place in a refusal.
  static std::string plain_reason(std::string_view what) {
    if (const auto dash = what.find(" - "); dash != std::string_view::npos) {
      what.remove_prefix(dash + 3);
    } else if (const auto colon = what.rfind(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
    if (const auto read = what.find("; last read"); read != std::string_view::npos) what = what.substr(0, read);
    return std::string(what);
  }

  static ParseError too_deep_error() {
    return ParseError{ParseError::Kind::TooDeep, 0,
                      "arrays and objects nested deeper than " + std::to_string(kMaxNestingDepth) + " levels"};
  }

  void repeated(const string_t& name, bool outer, J& slot) {
    repeated_keys_ = true;
    if (outer && !repeated_outer_key_) repeated_outer_key_ = name;
    slot = J();
  }

  J* place(J&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = parent.template get_ref<typename J::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(J&& value) {
    if (skipped_ > 0) return true;
    place(std::move(value));
    if (stack_.size() == 1) outer_member_read();
    return true;
  }

  void outer_member_read() {
    if (too_deep_ == TooDeep::Skip && !watched_.empty() && outer_key_ == watched_) watched_whole_ = true;
  }

  bool open(J&& container) {
    if (skipped_ > 0 || stack_.size() >= kMaxNestingDepth) {
      if (too_deep_ == TooDeep::Stop) {
        error_ = too_deep_error();
        return false;
      }
      if (skipped_ == 0 && !stack_.empty()) trimmed_outer_keys_.push_back(outer_key_);
      ++skipped_;
      return true;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      stack_.pop_back();
    }
    if (skipped_ == 0 && stack_.size() == 1) outer_member_read();
    return true;
  }

  J& root_;
  TooDeep too_deep_;
  std::string_view watched_;
  bool watched_whole_ = false;
  std::vector<J*> stack_;
  J* slot_ = nullptr;  // the member a key opened in the innermost object
  std::size_t skipped_ = 0;  // depth inside a container too deep to keep
  string_t outer_key_;
  std::vector<string_t> trimmed_outer_keys_;
  bool repeated_keys_ = false;
  std::optional<std::string> repeated_outer_key_;
  std::optional<ParseError> error_;
};

}  // namespace

namespace {

std::expected<Json, ParseError> read_text(std::string_view text, RepeatedKeys* repeated) {
  Json value;
  BoundedBuilder<Json> builder(value, BoundedBuilder<Json>::TooDeep::Stop);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (builder.error()) return std::unexpected(*builder.error());
  if (!ok) return std::unexpected(ParseError{ParseError::Kind::Syntax, 0, "not valid JSON"});
  if (repeated != nullptr) *repeated = RepeatedKeys{builder.repeated_keys(), builder.repeated_outer_key()};
  return value;
}

}  // namespace

namespace {

// Whether the parser, inside a string, stops at the fault that opens at `at` within the
// bytes the cut form keeps of it, having read nothing after them.
bool stops_at_fault(std::string_view text, std::size_t at) {
  std::string inside = "\"";
  inside.append(text.substr(at, long_strings::kKeptAfterFault));
  const auto read = read_text(inside, nullptr);
  const bool stops = !read && read.error().kind == ParseError::Kind::Syntax && read.error().position <= inside.size();
  secret::secure_zero(inside);
  return stops;
}

// A text's cut form (json_long_strings.hpp) and the parser's refusal of it, which is
// the text's own: nothing when the cut form is the text itself, or is read whole after
// all (then only the text can say). The form that leaves out the text after its fault
// is read only where the parser stops at that fault.
struct CutRefusal {
  long_strings::CutText cut;
  ParseError error;
};

std::optional<CutRefusal> refused_in_cut_form(std::string_view text) {
  auto cut = long_strings::cut_long_runs(text);
  if (cut.rest_left_out && !stops_at_fault(text, cut.fault_at)) {
    long_strings::wipe(cut);
    cut = long_strings::cut_long_runs(text, true);
  }
  if (cut.text.empty()) return std::nullopt;
  auto read = read_text(cut.text, nullptr);
  if (read) {
    long_strings::wipe(cut);
    return std::nullopt;
  }
  return CutRefusal{std::move(cut), std::move(read.error())};
}

// The refusal of a text found in its cut form, its position counted back to the text's.
std::optional<ParseError> refusal_of(std::string_view text) {
  auto refused = refused_in_cut_form(text);
  if (!refused) return std::nullopt;
  long_strings::wipe(refused->cut);
  const ParseError& error = refused->error;
  if (error.position == 0) return error;
  return moved_to(error, long_strings::text_position(refused->cut, error.position));
}

}  // namespace

std::expected<Json, ParseError> read_document(std::string_view text, RepeatedKeys* repeated) {
  // Long string values are decoded in runs beside the parser. Should the text be
  // refused all the same, its refusal is found in its cut form, with the positions of
  // the text itself.
  auto lifted = long_strings::lift(text);
  if (!lifted.values.empty()) {
    auto value = read_text(lifted.text, repeated);
    if (value) long_strings::restore(*value, lifted);
    long_strings::wipe(lifted);
    if (value) return value;
    if (auto refused = refusal_of(text)) return std::unexpected(std::move(*refused));
  } else if (lifted.faulty || (!lifted.looked && text.size() >= long_strings::kMinimumLength)) {
    if (auto refused = refusal_of(text)) return std::unexpected(std::move(*refused));
  }
  return read_text(text, repeated);
}

std::expected<Json, std::string> parse(std::string_view text) {
  auto value = read_document(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

std::expected<OrderedJson, std::string> parse_ordered(std::string_view text) {
  OrderedJson value;
  BoundedBuilder<OrderedJson> builder(value, BoundedBuilder<OrderedJson>::TooDeep::Stop);
  const bool ok = OrderedJson::sax_parse(text.begin(), text.end(), &builder);
  if (builder.error()) return std::unexpected(builder.error()->message);
  if (!ok) return std::unexpected(std::string("not valid JSON"));
  return value;
}

namespace {

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// `text` with every number the reader refuses as out of range written as null, so the
// rest can still be read. Strings are copied as they stand.
std::string with_huge_numbers_as_null(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && is_number_byte(text[end])) ++end;
      const std::string_view number = text.substr(i, end - i);
      auto read = read_document(number);
      if (!read && read.error().kind == ParseError::Kind::NumberOutOfRange) {
        out += "null";
      } else {
        out.append(number);
      }
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

namespace {

// Whether `value` holds a string with the cut mark in it, as the reader reads it.
bool holds_cut_mark(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\x01') != std::string::npos;
  if (!value.is_object() && !value.is_array()) return false;
  return std::any_of(value.begin(), value.end(), [](const Json& item) { return holds_cut_mark(item); });
}

std::optional<Json> member_of_text(std::string_view text, std::string_view key);

}  // namespace

std::optional<Json> member_of_refused(std::string_view text, std::string_view key) {
  // The member's value is read from the cut form of a long text, which is refused
  // where the text is, unless a run of the value was cut out (or it holds the mark of
  // its own): then from the text itself.
  if (text.size() >= long_strings::kMinimumLength) {
    if (auto refused = refused_in_cut_form(text)) {
      auto found = member_of_text(refused->cut.text, key);
      long_strings::wipe(refused->cut);
      if (!found || !holds_cut_mark(*found)) return found;
    }
  }
  return member_of_text(text, key);
}

namespace {

std::optional<Json> member_of_text(std::string_view text, std::string_view key) {
  const std::string readable = with_huge_numbers_as_null(text);
  Json value;
  BoundedBuilder<Json> builder(value, key);
  const bool read = Json::sax_parse(readable.begin(), readable.end(), &builder) && !builder.error();
  // A text that is not JSON still gives a member read whole before its fault.
  if (!value.is_object() || (!read && !builder.watched_whole())) return std::nullopt;
  for (const auto& trimmed : builder.trimmed_outer_keys()) {
    if (trimmed == key) return std::nullopt;
  }
  const auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  return std::move(*it);
}

}  // namespace

namespace {

// Looks for a repeated member name inside the value a path of member names leads to.
// Only the objects on the path and inside the value keep the names they have seen.
class RepeatFinder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit RepeatFinder(const std::vector<std::string>& path) : path_(path) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (outside_ > 0) return true;
    Frame& frame = frames_.back();
    if (frame.role == Role::Inside) {
      // The outermost object of the value: its members are the ones a repeat is told under.
      if (frames_.size() == path_.size() + 1) member_ = name;
      if (!frame.names.insert(name).second) return found(name);
    } else {
      frame.on_path = name == path_[frame.level];
      if (frame.on_path && frame.path_member_seen) return found(name);
      frame.path_member_seen = frame.path_member_seen || frame.on_path;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception&) {
    repeated_.reset();
    return false;
  }

  const std::optional<std::string>& repeated() const { return repeated_; }
  // The member of the value's outermost object within which the repeat stands (the
  // repeated name itself when that object repeats it); empty when `path` repeats.
  const std::string& member() const { return member_; }

 private:
  enum class Role { OnPath, Inside };
  struct Frame {
    Role role;
    std::size_t level = 0;  // for a frame on the path: the index of the member it looks for
    bool on_path = false;   // its last key was that member
    bool path_member_seen = false;
    std::set<std::string, std::less<>> names = {};  // for a frame inside the value
  };

  bool found(const std::string& name) {
    repeated_ = name;
    return false;
  }

  bool open(bool object) {
    if (outside_ > 0) {
      ++outside_;
      return true;
    }
    std::optional<Frame> frame;
    if (frames_.empty()) {
      frame = path_.empty() ? Frame{Role::Inside} : Frame{Role::OnPath, 0};
    } else if (const Frame& parent = frames_.back(); parent.role == Role::Inside) {
      frame = Frame{Role::Inside};
    } else if (parent.on_path) {
      const std::size_t level = parent.level + 1;
      frame = level == path_.size() ? Frame{Role::Inside} : Frame{Role::OnPath, level};
    }
    // Arrays on the path lead nowhere: the path names object members only.
    if (!frame || (frame->role == Role::OnPath && !object)) {
      ++outside_;
      return true;
    }
    frames_.push_back(std::move(*frame));
    return true;
  }

  bool close() {
    if (outside_ > 0) {
      --outside_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  const std::vector<std::string>& path_;
  std::vector<Frame> frames_;
  std::size_t outside_ = 0;  // depth inside a container neither on the path nor in the value
  std::optional<std::string> repeated_;
  std::string member_;
};

}  // namespace

std::optional<std::string> first_repeated_key(std::string_view text, const std::vector<std::string>& path) {
  auto repeat = first_repeated_member(text, path);
  if (!repeat) return std::nullopt;
  return std::move(repeat->name);
}

std::optional<RepeatedMember> first_repeated_member(std::string_view text, const std::vector<std::string>& path) {
  RepeatFinder finder(path);
  Json::sax_parse(text.begin(), text.end(), &finder);
  if (!finder.repeated()) return std::nullopt;
  return RepeatedMember{finder.member(), *finder.repeated()};
}

namespace {
template <class From, class To>
To convert(const From& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = convert<From, To>(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& item : value) out.push_back(convert<From, To>(item));
      return out;
    }
    case nlohmann::json::value_t::string: return To(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return To(value.template get<bool>());
    case nlohmann::json::value_t::number_integer: return To(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return To(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return To(value.template get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::null: return To(nullptr);
  }
  return To(nullptr);
}
}  // namespace

namespace {

bool same_number(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  // Integers: compare the mathematical values (a negative never equals an unsigned).
  const bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
  const bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
  if (a_negative || b_negative) {
    return a_negative && b_negative && a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both keep their keys sorted, so equal objects walk in step.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_value(x.value(), y.value())) return false;
    }
    return true;
  }
  return a == b;
}

OrderedJson to_ordered(const Json& value) { return convert<Json, OrderedJson>(value); }
Json to_sorted(const OrderedJson& value) { return convert<OrderedJson, Json>(value); }

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "… (" + std::to_string(text.size()) + " bytes)";
}

namespace {

thread_local const Json* arguments_in_view = nullptr;

// Looks for `target` below `node`, appending the way there to `path`.
bool find_path(const Json& node, const Json* target, std::string& path, std::size_t depth) {
  if (&node == target) return true;
  if (depth > kMaxNestingDepth) return false;
  const std::size_t mark = path.size();
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (depth > 0) path += mark == 0 ? "" : ".";
      if (depth > 0) path += it.key();
      if (find_path(it.value(), target, path, depth + 1)) return true;
      path.resize(mark);
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      if (depth > 0) path += "[" + std::to_string(i) + "]";
      if (find_path(node[i], target, path, depth + 1)) return true;
      path.resize(mark);
    }
  }
  return false;
}

// `message` about `value`, after the value's path in the arguments in view.
std::string located(const Json& value, std::string message) {
  auto path = path_in_arguments(value);
  if (!path || path->empty()) return message;
  return excerpt(*path) + ": " + message;
}

}  // namespace

ArgumentsInView::ArgumentsInView(const Json& arguments) : hidden_(arguments_in_view) {
  arguments_in_view = &arguments;
}

ArgumentsInView::~ArgumentsInView() { arguments_in_view = hidden_; }

std::optional<std::string> path_in_arguments(const Json& value) {
  if (arguments_in_view == nullptr) return std::nullopt;
  std::string path;
  if (!find_path(*arguments_in_view, &value, path, 0)) return std::nullopt;
  return path;
}

std::string kind_name(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  std::string described = kind_name(value);
  if (value.is_string()) {
    described += " \"" + excerpt(value.get_ref<const std::string&>()) + "\"";
  } else if (!value.is_null() && !value.is_array() && !value.is_object()) {
    described += " `" + excerpt(dump(value)) + "`";
  }
  return located(value, "invalid type: " + described + ", expected " + std::string(expected));
}

std::expected<std::uint64_t, std::string> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_integer()) return std::unexpected(located(v, "invalid value: integer `" + dump(v) + "`, expected u64"));
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::int64_t, std::string> read_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::unexpected(located(v, "invalid value: integer `" + dump(v) + "`, expected i64"));
  }
  return std::unexpected(invalid_type(v, "i64"));
}

}  // namespace tarvend::json
