#pragma once
// Reads a streamed chat-completions body (server-sent events) into frames: the done
// marker, or the facts of one chunk of the answer. Bytes may arrive split anywhere,
// inside a line or inside a UTF-8 character; only the unfinished line and the data
// lines of the unfinished frame are kept between pieces. A UTF-8 byte-order mark that
// opens the body is skipped, as event streams allow; one that opens a data value makes
// the frame unreadable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai_gateway/ai_error.hpp"

namespace tarvend::ai_gateway {

struct ChatCompletionsStreamUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> total_tokens;

  bool operator==(const ChatCompletionsStreamUsage&) const = default;
};

struct SseDoneFrame {
  bool operator==(const SseDoneFrame&) const = default;
};

struct SseChunkFrame {
  std::optional<ChatCompletionsStreamUsage> usage;
  std::optional<std::string> content;
  std::optional<std::string> model;
  std::optional<std::string> finish_reason;

  bool operator==(const SseChunkFrame&) const = default;
};

using ParsedSseFrame = std::variant<SseDoneFrame, SseChunkFrame>;

// The one error of the parser: "invalid_response", not retryable.
SafeAIError invalid_streaming_response();

class ChatCompletionsSseParser {
 public:
  // The frames these bytes complete (possibly none). The done frame is the last one
  // ever returned: bytes after it are dropped unread.
  AIResult<std::vector<ParsedSseFrame>> push(std::string_view bytes);
  // The frames of an unfinished last line and frame, when the body ends.
  AIResult<std::vector<ParsedSseFrame>> finish() &&;

 private:
  AIResult<void> consume_line(std::string_view line, std::vector<ParsedSseFrame>& frames);
  AIResult<void> flush_frame(std::vector<ParsedSseFrame>& frames);

  std::string buffer_;
  std::vector<std::string> data_lines_;
  // Set by the done marker; the parser reads nothing after it.
  bool done_ = false;
  // Set once the stream's first bytes were looked at for a byte-order mark.
  bool stream_started_ = false;
};

// Reads the data of one frame as a chunk; nullopt when it is unreadable (not one JSON
// value, a member of the wrong type, a member given twice in one object, `choices`
// null, a negative or fractional token count, a byte-order mark before the value).
std::optional<SseChunkFrame> read_stream_chunk(std::string_view text);

}  // namespace tarvend::ai_gateway
