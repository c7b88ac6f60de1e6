#include "ai_gateway/stream_parser.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"

namespace tarvend::ai_gateway {
namespace {

constexpr std::string_view kDoneMarker = "[DONE]";
constexpr std::string_view kDataField = "data:";
// A UTF-8 byte-order mark: skipped at the very start of a stream, a character anywhere
// else.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One record of a chunk, read from an object by member name or from an array by
// position (the members in their declared order; trailing ones may be left out).
// Members not declared are ignored; null means absent.
class ChunkRecordView {
 public:
  ChunkRecordView(const json::Json& value, std::initializer_list<std::string_view> declared)
      : value_(value), declared_(declared) {}

  bool readable() const {
    if (value_.is_object()) return true;
    return value_.is_array() && value_.size() <= declared_.size();
  }

  // The member, or null when absent or null.
  const json::Json* member(std::string_view name) const {
    const json::Json* found = nullptr;
    if (value_.is_object()) {
      const auto it = value_.find(name);
      if (it != value_.end()) found = &*it;
    } else {
      std::size_t index = 0;
      for (std::string_view declared : declared_) {
        if (declared == name) break;
        ++index;
      }
      if (index < value_.size()) found = &value_[index];
    }
    return found == nullptr || found->is_null() ? nullptr : found;
  }

 private:
  const json::Json& value_;
  std::vector<std::string_view> declared_;
};

bool read_optional_text(const json::Json* value, std::optional<std::string>& out) {
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_token_count(const json::Json* value, std::optional<std::uint64_t>& out) {
  if (value == nullptr) return true;
  if (value->is_number_unsigned()) {
    out = value->get<std::uint64_t>();
    return true;
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(value->get<std::int64_t>());
    return true;
  }
  return false;
}

bool read_stream_usage(const json::Json* value, std::optional<ChatCompletionsStreamUsage>& out) {
  if (value == nullptr) return true;
  const ChunkRecordView view(*value, {"prompt_tokens", "completion_tokens", "total_tokens"});
  if (!view.readable()) return false;
  ChatCompletionsStreamUsage usage;
  if (!read_token_count(view.member("prompt_tokens"), usage.prompt_tokens) ||
      !read_token_count(view.member("completion_tokens"), usage.completion_tokens) ||
      !read_token_count(view.member("total_tokens"), usage.total_tokens)) {
    return false;
  }
  out = usage;
  return true;
}

struct StreamChoice {
  std::optional<std::string> content;
  std::optional<std::string> finish_reason;
  std::optional<ChatCompletionsStreamUsage> usage;
};

std::optional<StreamChoice> read_stream_choice(const json::Json& value) {
  const ChunkRecordView view(value, {"delta", "finish_reason", "usage"});
  if (!view.readable()) return std::nullopt;
  StreamChoice choice;
  if (const json::Json* delta = view.member("delta")) {
    const ChunkRecordView delta_view(*delta, {"content"});
    if (!delta_view.readable() || !read_optional_text(delta_view.member("content"), choice.content)) {
      return std::nullopt;
    }
  }
  if (!read_optional_text(view.member("finish_reason"), choice.finish_reason)) return std::nullopt;
  if (!read_stream_usage(view.member("usage"), choice.usage)) return std::nullopt;
  return choice;
}

}  // namespace

SafeAIError invalid_streaming_response() {
  return ai_error("invalid_response", "The AI provider returned an invalid streaming response.", false);
}

std::optional<SseChunkFrame> read_stream_chunk(std::string_view text) {
  // The JSON reader would skip a mark that opens its text. A data value is trimmed of
  // white space only, which U+FEFF is not: a value that begins with one is no chunk.
  if (text.starts_with(kByteOrderMark)) return std::nullopt;
  // The reader keeps the last of two members with one name; a chunk that repeats one
  // is refused rather than read with either value.
  json::RepeatedKeys repeated;
  auto parsed = json::read_document(text, &repeated);
  if (!parsed || repeated.any) return std::nullopt;
  const ChunkRecordView chunk(*parsed, {"model", "choices", "usage"});
  if (!chunk.readable()) return std::nullopt;
  SseChunkFrame frame;
  if (!read_optional_text(chunk.member("model"), frame.model)) return std::nullopt;
  if (!read_stream_usage(chunk.member("usage"), frame.usage)) return std::nullopt;
  std::vector<StreamChoice> choices;
  if (parsed->is_object() && parsed->contains("choices") && (*parsed)["choices"].is_null()) return std::nullopt;
  if (const json::Json* list = chunk.member("choices")) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& element : *list) {
      auto choice = read_stream_choice(element);
      if (!choice) return std::nullopt;
      choices.push_back(std::move(*choice));
    }
  } else if (parsed->is_array() && parsed->size() >= 2) {
    return std::nullopt;  // `choices` given as null by position
  }
  if (!choices.empty()) {
    StreamChoice& first = choices.front();
    frame.content = std::move(first.content);
    frame.finish_reason = std::move(first.finish_reason);
    if (!frame.usage) frame.usage = first.usage;
  }
  return frame;
}

AIResult<std::vector<ParsedSseFrame>> ChatCompletionsSseParser::push(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<ParsedSseFrame> frames;
  if (!stream_started_) {
    // The first bytes may be a mark that arrives a byte at a time: wait until they
    // can no longer be one.
    if (buffer_.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(buffer_)) return frames;
    if (buffer_.starts_with(kByteOrderMark)) buffer_.erase(0, kByteOrderMark.size());
    stream_started_ = true;
  }
  std::size_t start = 0;
  for (std::size_t end = buffer_.find('\n'); end != std::string::npos && !done_; end = buffer_.find('\n', start)) {
    std::string_view line(buffer_.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (auto consumed = consume_line(line, frames); !consumed) {
      buffer_.erase(0, start);
      return std::unexpected(consumed.error());
    }
  }
  if (done_) {
    // The done marker ends the stream: whatever the piece held after it is never
    // read, so a body that ends with it in one piece completes like one split anywhere.
    buffer_.clear();
    data_lines_.clear();
  } else {
    buffer_.erase(0, start);
  }
  return frames;
}

AIResult<std::vector<ParsedSseFrame>> ChatCompletionsSseParser::finish() && {
  std::vector<ParsedSseFrame> frames;
  if (done_) return frames;
  if (!buffer_.empty()) {
    const std::string last = std::move(buffer_);
    buffer_.clear();
    if (auto consumed = consume_line(last, frames); !consumed) return std::unexpected(consumed.error());
  }
  if (!data_lines_.empty()) {
    if (auto flushed = flush_frame(frames); !flushed) return std::unexpected(flushed.error());
  }
  return frames;
}

AIResult<void> ChatCompletionsSseParser::consume_line(std::string_view line, std::vector<ParsedSseFrame>& frames) {
  if (done_) return {};
  if (line.empty()) return flush_frame(frames);
  if (line.starts_with(':')) return {};
  if (line.starts_with(kDataField)) {
    std::string_view value = line.substr(kDataField.size());
    if (value.starts_with(' ')) value.remove_prefix(1);
    data_lines_.emplace_back(value);
  }
  // Other fields (event, id, retry), "data" without a colon, a field in another case.
  return {};
}

AIResult<void> ChatCompletionsSseParser::flush_frame(std::vector<ParsedSseFrame>& frames) {
  if (data_lines_.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < data_lines_.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += data_lines_[i];
  }
  data_lines_.clear();
  if (!unicode::is_valid_utf8(joined)) return std::unexpected(invalid_streaming_response());
  const std::string_view trimmed = unicode::trim_white_space_view(joined);
  if (trimmed == kDoneMarker) {
    frames.emplace_back(SseDoneFrame{});
    done_ = true;
    return {};
  }
  if (trimmed.empty()) return {};
  auto chunk = read_stream_chunk(joined);
  if (!chunk) return std::unexpected(invalid_streaming_response());
  frames.emplace_back(std::move(*chunk));
  return {};
}

}  // namespace tarvend::ai_gateway
