// The event-stream parser: frames from bodies delivered whole and byte by byte, and
// the chunks it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_gateway/stream_parser.hpp"

namespace tarvend::test::ai_gateway {
namespace {

namespace gw = ::tarvend::ai_gateway;

using Frames = std::vector<gw::ParsedSseFrame>;

// Takes the content first and leaves the rest optional; the frame's own order is usage, content,
// model, finish reason, so the arguments are rearranged here.
gw::ParsedSseFrame chunk_frame(std::optional<std::string> content, std::optional<std::string> finish = std::nullopt,
                               std::optional<gw::ChatCompletionsStreamUsage> usage = std::nullopt,
                               std::optional<std::string> model = std::nullopt) {
  return gw::SseChunkFrame{usage, std::move(content), std::move(model), std::move(finish)};
}

const gw::ParsedSseFrame kDone = gw::SseDoneFrame{};

// Every frame of a body pushed in pieces of `piece` bytes (0: whole), then finish.
gw::AIResult<Frames> parse_body(const std::string& body, std::size_t piece) {
  gw::ChatCompletionsSseParser parser;
  Frames all;
  // The step is at least 1 whatever the body, so the loop always moves forward.
  const std::size_t step = piece == 0 ? std::max<std::size_t>(body.size(), 1) : piece;
  for (std::size_t at = 0; at < body.size(); at += step) {
    // substr shortens the last piece where the body runs out: five bytes in pieces of two arrive
    // as 2, 2 and 1.
    auto frames = parser.push(std::string_view(body).substr(at, step));
    // The first error ends the run, and frames collected before it are not returned.
    if (!frames) return std::unexpected(frames.error());
    all.insert(all.end(), frames->begin(), frames->end());
  }
  // finish is called on an rvalue and uses the parser up, so it has to come after the last push.
  // It yields the frame of a last block that no blank line closed, and it can fail like a push.
  auto rest = std::move(parser).finish();
  if (!rest) return std::unexpected(rest.error());
  all.insert(all.end(), rest->begin(), rest->end());
  return all;
}

// A body and the frames it must give in total, however it is cut into pieces.
struct ParserCase {
  const char* name;
  std::string body;
  Frames frames;
};

TEST(StreamParser, BodiesGiveTheirFramesWholeAndByteByByte) {
  // Data lines of one block are joined before they are read as JSON. Field names must match
  // exactly, so "DATA" is ignored, and so is a line whose name begins with a byte-order mark or
  // part of one, unless the whole mark opens the body. Blank data gives no frame, but an error
  // object or an empty choices list gives a frame with nothing in it. Invalid UTF-8 matters only
  // in data that is read: it is tolerated in comments, in other fields and after the done marker.
  const std::vector<ParserCase> cases = {
      {"chunk then done", "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata: [DONE]\n\n",
       {chunk_frame("Hi"), kDone}},
      {"carriage returns", "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n",
       {chunk_frame("Hi"), kDone}},
      {"done without space and with trailing blanks", "data:[DONE]  \n\n", {kDone}},
      {"json over two data lines", "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"a\"}}]}\n\n",
       {chunk_frame("a")}},
      {"other fields between data lines",
       "data: {\"choices\":\n: comment\nevent: x\nid: 7\nretry: 10\ndata\nDATA: 1\ndata: [{\"delta\":{\"content\":\"b\"}}]}\n\n",
       {chunk_frame("b")}},
      {"three-byte character", "data: {\"choices\":[{\"delta\":{\"content\":\"\xE7\x95\x8C\"}}]}\n\n",
       {chunk_frame("\xE7\x95\x8C")}},
      {"top-level usage wins", "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3},"
       "\"choices\":[{\"delta\":{},\"usage\":{\"prompt_tokens\":9}}]}\n\n",
       {chunk_frame(std::nullopt, std::nullopt, gw::ChatCompletionsStreamUsage{1, 2, 3})}},
      {"choice usage when the chunk has none", "data: {\"choices\":[{\"usage\":{\"total_tokens\":4}}]}\n\n",
       {chunk_frame(std::nullopt, std::nullopt, gw::ChatCompletionsStreamUsage{std::nullopt, std::nullopt, 4})}},
      {"null delta with finish reason", "data: {\"choices\":[{\"delta\":null,\"finish_reason\":\"stop\"}]}\n\n",
       {chunk_frame(std::nullopt, "stop")}},
      {"only the first choice counts",
       "data: {\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\",\"reasoning_content\":\"r\"}},"
       "{\"delta\":{\"content\":\"y\"},\"finish_reason\":\"length\"}]}\n\n",
       {chunk_frame("x", std::nullopt, std::nullopt, "m")}},
      {"done at the end without blank line", "data: {\"choices\":[]}\n\ndata: [DONE]", {chunk_frame(std::nullopt), kDone}},
      {"body ends inside a data line", "data: {\"choices\":[{\"delta\":{\"content\":\"z\"}}]}", {chunk_frame("z")}},
      {"white-space data", "data:   \n\n", {}},
      {"error object inside the stream", "data: {\"error\":{\"message\":\"x\"}}\n\n", {chunk_frame(std::nullopt)}},
      {"invalid UTF-8 outside data", ": \xFF\xFE\nevent: \xC3\n\n", {}},
      // The done marker ends the stream: what follows is never read, however the body
      // was split, so the delta before it is kept.
      // A byte-order mark is skipped at the very start of the body only, however its
      // three bytes arrive; anywhere else it is a character like any other.
      {"byte-order mark at the start",
       "\xEF\xBB\xBF" "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"lo peer\"}}]}\n\n",
       {chunk_frame("Hel"), chunk_frame("lo peer")}},
      {"byte-order mark before a later line",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
       "\xEF\xBB\xBF" "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n",
       {chunk_frame("a")}},
      {"byte-order mark inside a delta", "data: {\"choices\":[{\"delta\":{\"content\":\"\xEF\xBB\xBFx\"}}]}\n\n",
       {chunk_frame("\xEF\xBB\xBFx")}},
      {"two bytes of a mark at the start", "\xEF\xBB" "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n\n", {}},
      {"bytes after the done marker",
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata: [DONE]\n\ndata: hello\n\ndata: \xC3\n\n{",
       {chunk_frame("Hi"), kDone}},
  };
  for (const auto& c : cases) {
    // 0 delivers the body whole. Pieces of 1 and 2 bytes cut every three-byte character and
    // byte-order mark, and single bytes also part each carriage return from its line feed, so the
    // parser has to carry unfinished input over to the next push.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
      auto frames = parse_body(c.body, piece);
      ASSERT_TRUE(frames) << c.name << " piece " << piece << ": " << frames.error().message;
      EXPECT_EQ(*frames, c.frames) << c.name << " piece " << piece;
    }
  }
}

TEST(StreamParser, EachFrameComesWithThePushThatDeliveredItsBlankLine) {
  const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata: [DONE]\n\n";
  // find gives the index of the first of the two line feeds; adding 2 gives the number of bytes up
  // to and including the blank line.
  const std::size_t first_end = body.find("\n\n") + 2;
  gw::ChatCompletionsSseParser parser;
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto frames = parser.push(body.substr(i, 1));
    ASSERT_TRUE(frames);
    // i + 1 is the number of bytes pushed so far. Only the byte that ends a blank line may release
    // a frame, and the done marker waits for its blank line as well.
    const bool completes = i + 1 == first_end || i + 1 == body.size();
    EXPECT_EQ(frames->size(), completes ? 1U : 0U) << "byte " << i;
  }
}

TEST(StreamParser, UnreadableFramesAreInvalidResponses) {
  // Two complete chunks in one block are joined into text that is no longer a single JSON value.
  // Token counts must be whole and not negative, and even 1.0 is refused. "choices" may not be
  // null, although a null delta is accepted. The unfinished frame can be noticed only by finish,
  // since no blank line ever closes it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"two chunks in one frame", "data: {\"choices\":[]}\ndata: {\"choices\":[]}\n\n"},
      {"a member given twice", "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"content\":\"b\"}}]}\n\n"},
      {"choices given twice", "data: {\"choices\":[],\"choices\":[]}\n\n"},
      {"choices null", "data: {\"choices\":null}\n\n"},
      {"content of the wrong type", "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n\n"},
      {"negative token count", "data: {\"usage\":{\"prompt_tokens\":-1}}\n\n"},
      {"fractional token count", "data: {\"usage\":{\"total_tokens\":1.0}}\n\n"},
      {"not JSON", "data: hello\n\n"},
      {"a string value", "data: \"text\"\n\n"},
      {"invalid UTF-8 in data", "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3\"}}]}\n\n"},
      {"unfinished frame at the end", "data: {\"choices\":"},
      // A data value is trimmed of white space, which U+FEFF is not: a mark opening
      // it is a character before the JSON, also where the body's own mark was skipped.
      {"a mark opening a data value", "data: \xEF\xBB\xBF{\"choices\":[]}\n\n"},
      {"a mark right after the colon", "data:\xEF\xBB\xBF{\"choices\":[]}\n\n"},
      {"a mark before the done marker", "data: \xEF\xBB\xBF[DONE]\n\n"},
      {"a mark alone", "data: \xEF\xBB\xBF\n\n"},
      {"a mark opening the body and its first value", "\xEF\xBB\xBF" "data: \xEF\xBB\xBF{\"choices\":[]}\n\n"},
      {"a mark opening a later value", "data: {\"choices\":[]}\n\ndata: \xEF\xBB\xBF{\"choices\":[]}\n\n"},
  };
  for (const auto& [name, body] : cases) {
    // The refusal must not depend on how the body was cut, so each case is run with the same piece
    // sizes as the valid bodies.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
      auto frames = parse_body(body, piece);
      ASSERT_FALSE(frames) << name;
      // All of these faults share one error. The next two checks pin its code and text, which the
      // comparison with the function's own result would not do.
      EXPECT_EQ(frames.error(), gw::invalid_streaming_response()) << name;
      EXPECT_EQ(frames.error().code, "invalid_response");
      EXPECT_EQ(frames.error().message, "The AI provider returned an invalid streaming response.");
    }
  }
}

}  // namespace
}  // namespace tarvend::test::ai_gateway
