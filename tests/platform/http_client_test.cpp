// The HTTP client against the fake chat-completions server: what goes on the wire,
// the head before the body, the reader's stop, time-outs, broken connections and
// cancellation; and no program started meanwhile ever gets the connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "fake_chat_server.hpp"
#include "platform/http_client.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using namespace tarvend;
using platform::http::Client;
using platform::http::FailureKind;
using platform::http::Flow;
using platform::http::ResponseHead;
using test::FakeChatServer;
using test::FakeReply;

namespace {

// Records what arrives, in order; can stop at the head or after a number of bytes.
class RecordingReader final : public platform::http::ResponseReader {
 public:
  // Shares `events` with on_body, so a test can tell from that one list whether the head came
  // before the body. `heads` keeps every head handed over, which lets a test prove that there was
  // exactly one.
  Flow on_head(const ResponseHead& head) override {
    events.push_back("head");
    heads.push_back(head);
    return stop_at_head ? Flow::Stop : Flow::Continue;
  }
  Flow on_body(std::string_view chunk) override {
    events.push_back("body");
    body.append(chunk);
    // Zero means no limit. The check comes after the append, so the chunk that crosses the limit
    // is kept whole: with a limit of 50, a first chunk of 100 bytes leaves 100 in `body` and then
    // stops.
    return stop_after_bytes != 0 && body.size() >= stop_after_bytes ? Flow::Stop : Flow::Continue;
  }

  bool stop_at_head = false;
  std::size_t stop_after_bytes = 0;
  std::vector<std::string> events;
  std::vector<ResponseHead> heads;
  std::string body;
};

// The second value is the total time-out. Tests that must not end by it pass a longer one of their
// own.
platform::http::Timeouts short_timeouts() { return {1000ms, 1500ms}; }

// Makes a new client for each call, so nothing carries over from one exchange to the next. The key
// and the body are fixed; the first test compares the received request with these same texts. A
// null `cancel` means that the exchange cannot be cancelled.
std::expected<void, platform::http::Failure> post_to(const FakeChatServer& server, RecordingReader& reader,
                                                     platform::http::Timeouts timeouts = short_timeouts(),
                                                     const platform::http::Cancellation* cancel = nullptr) {
  auto client = Client::create(timeouts);
  EXPECT_TRUE(client.has_value());
  return client->post({server.base_url() + "/v1/chat/completions", "sk-test-key", R"({"model":"m"})"}, reader,
                      cancel);
}

}  // namespace

TEST(HttpClient, SendsTheBearerKeyAndBodyAndHandsOverTheHeadBeforeTheBody) {
  FakeChatServer server;
  server.enqueue(FakeReply::json(200, R"({"ok":true})"));
  RecordingReader reader;
  ASSERT_TRUE(post_to(server, reader));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-key");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // With an Expect header a client may hold its body back until the server sends an interim
  // answer, which would add a wait to the request.
  EXPECT_FALSE(requests[0].has_header("Expect"));
  EXPECT_EQ(requests[0].body, R"({"model":"m"})");

  ASSERT_EQ(reader.heads.size(), 1u);
  EXPECT_EQ(reader.heads[0].status, 200);
  // `{"ok":true}` is 11 bytes long.
  EXPECT_EQ(reader.heads[0].content_length, 11u);
  EXPECT_EQ(reader.events.front(), "head");
  EXPECT_EQ(reader.body, R"({"ok":true})");
  // Nothing is kept open for reuse.
  EXPECT_TRUE(server.wait_client_closed(0, 5s));
}

TEST(HttpClient, AChunkedBodyArrivesInPiecesWithoutADeclaredLength) {
  FakeChatServer server;
  // The pause keeps the two chunks from arriving together, so the reader must be called for the
  // first before the second exists.
  server.enqueue(FakeReply()
                     .head(200, {{"Transfer-Encoding", "chunked"}})
                     .chunk("data: one\n\n")
                     .pause(50ms)
                     .chunk("data: two\n\n")
                     .last_chunk());
  RecordingReader reader;
  ASSERT_TRUE(post_to(server, reader));
  ASSERT_EQ(reader.heads.size(), 1u);
  // A missing length is an empty optional, not 0, so a reader can tell "unknown" from "no body".
  EXPECT_FALSE(reader.heads[0].content_length.has_value());
  EXPECT_EQ(reader.body, "data: one\n\ndata: two\n\n");
  // At least two, not exactly two: a chunk may reach the reader in several pieces.
  EXPECT_GE(std::count(reader.events.begin(), reader.events.end(), "body"), 2);
}

TEST(HttpClient, AnInterimResponseIsNotTheHeadAndRedirectsAreNotFollowed) {
  FakeChatServer server;
  // Both heads come in one reply. One recorded head with status 302 shows that the 100 was passed
  // over, and one request shows that Location was not followed. The post still succeeds: a status
  // outside 2xx is an answer, not a failure.
  server.enqueue(FakeReply().write("HTTP/1.1 100 Continue\r\n\r\n").head(302, {{"Location", "/elsewhere"}, {"Content-Length", "0"}}));
  RecordingReader reader;
  ASSERT_TRUE(post_to(server, reader));
  ASSERT_EQ(reader.heads.size(), 1u);
  EXPECT_EQ(reader.heads[0].status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, TheReaderMayStopAtTheHeadOrInTheBodyAndTheConnectionCloses) {
  for (const bool at_head : {true, false}) {
    SCOPED_TRACE(at_head ? "at the head" : "in the body");
    FakeChatServer server;
    // A body that would never end: the stop must not wait for it.
    server.enqueue(FakeReply().head(200, {{"Content-Length", "1000000"}}).write(std::string(100, 'x')).stall());
    RecordingReader reader;
    reader.stop_at_head = at_head;
    reader.stop_after_bytes = 50;
    // A stop by the reader counts as success. The total time-out of a minute keeps the stalled
    // body from ending as a Timeout before the stop is seen.
    ASSERT_TRUE(post_to(server, reader, {1000ms, 60000ms}));
    // In the first round the body must stay empty although 100 bytes were sent, so on_body may not
    // be called after a stop at the head. In the second round some of it must have arrived.
    EXPECT_EQ(reader.body.empty(), at_head);
    EXPECT_TRUE(server.wait_client_closed(0, 5s));
  }
}

TEST(HttpClient, FailuresAreKindsWithWhetherTheHeadHadArrived) {
  struct Case {
    const char* name;
    FakeReply reply;
    FailureKind kind;
    bool head_received;
  };
  // Where 100 bytes are declared, "partial" gives only 7, so an end of the connection there is a
  // failure and not a short body. In the slow case the pieces come at about 0, 700 and 1400 ms;
  // each gap is under a second, yet the total of 1500 ms still ends the exchange.
  const std::vector<Case> cases = {
      {"stall before the head", FakeReply().stall(), FailureKind::Timeout, false},
      {"stall in the body", FakeReply().head(200, {{"Content-Length", "100"}}).write("partial").stall(),
       FailureKind::Timeout, true},
      {"slow pieces past the total time-out",
       FakeReply().head(200, {{"Content-Length", "100"}}).write("a").pause(700ms).write("b").pause(700ms).write("c").stall(),
       FailureKind::Timeout, true},
      {"cut before the head", FakeReply().cut(), FailureKind::Transport, false},
      {"cut in the body", FakeReply().head(200, {{"Content-Length", "100"}}).write("partial").cut(),
       FailureKind::Transport, true},
      {"closed before the declared length", FakeReply().head(200, {{"Content-Length", "100"}}).write("partial").close(),
       FailureKind::Transport, true},
      {"not HTTP", FakeReply().write("garbage\r\n\r\n").close(), FailureKind::Transport, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that no reply or connection of the case before is left over.
    FakeChatServer server;
    server.enqueue(c.reply);
    RecordingReader reader;
    const auto result = post_to(server, reader);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().head_received, c.head_received);
  }
}

TEST(HttpClient, NoServerAtThePortIsATransportFailure) {
  const std::uint16_t port = test::unused_loopback_port();
  auto client = Client::create(short_timeouts());
  ASSERT_TRUE(client);
  RecordingReader reader;
  const auto result =
      client->post({"http://127.0.0.1:" + std::to_string(port) + "/chat/completions", "k", "{}"}, reader);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailureKind::Transport);
  // Without a connection there is no head, and the reader must hear nothing at all.
  EXPECT_TRUE(reader.events.empty());
}

TEST(HttpClient, ACancellationAbortsAWaitingExchangeAndClosesItsConnection) {
  FakeChatServer server;
  server.enqueue(FakeReply().head(200, {{"Transfer-Encoding", "chunked"}}).chunk("data: 1\n\n").stall());
  platform::http::Cancellation cancel;
  RecordingReader reader;
  // The total time-out is far away: only the cancellation can end this exchange soon.
  auto running = std::async(std::launch::async, [&] { return post_to(server, reader, {1000ms, 600000ms}, &cancel); });
  // Waits until the request has reached the server; otherwise the cancellation could come before
  // the exchange starts, which is the case the next test covers.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  cancel.cancel();
  const auto result = test::ends_within(running, "the cancelled exchange");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
  EXPECT_TRUE(server.wait_client_closed(0, 5s));
}

TEST(HttpClient, ACancellationSignalledBeforehandSendsNothing) {
  FakeChatServer server;
  platform::http::Cancellation cancel;
  cancel.cancel();
  RecordingReader reader;
  // No reply is queued, since the request must not reach the server at all.
  const auto result = post_to(server, reader, short_timeouts(), &cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailureKind::Cancelled);
  EXPECT_TRUE(server.requests().empty());
}

namespace {

// This process's descriptors of TCP connections to `port` on the loopback: their
// sockets' inodes as /proc/self/net/tcp lists them under that remote port.
std::vector<int> connections_to(std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char remote_port[8];
  // The table writes ports as four upper-case hex digits, so 8080 becomes ":1F90". With the colon
  // and the closing zero that takes 6 of the 8 bytes.
  std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // Only the client's end has the port as its remote one; the server's end of the same
    // connection has it as the local one and is left out.
    if (remote.ends_with(remote_port)) inodes.insert(inode);
  }
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor may be gone by the time its link is read, the one used for listing the
    // directory among them. The error code lets such an entry be skipped instead of throwing.
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // Cuts the inode out of a target such as "socket:[12345]": 8 characters in front and the
    // bracket at the end are dropped, so 14 - 9 = 5 digits remain.
    if (!error && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) {
      out.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return out;
}

// Looks, once the head has come, at how the client holds its connection.
class ConnectionInspector final : public platform::http::ResponseReader {
 public:
  explicit ConnectionInspector(std::uint16_t port) : port_(port) {}
  Flow on_head(const ResponseHead&) override {
    // The flags must be read here, while the exchange still runs: the client closes its connection
    // afterwards, and then there would be no descriptor to find.
    for (const int fd : connections_to(port_)) descriptor_flags.push_back(::fcntl(fd, F_GETFD));
    return Flow::Continue;
  }
  Flow on_body(std::string_view) override { return Flow::Continue; }

  std::vector<int> descriptor_flags;

 private:
  std::uint16_t port_;
};

}  // namespace

// A program that any part of this process starts while an exchange runs (fork and exec
// that close nothing, as a library may do) never gets the connection: its socket is
// close-on-exec from the moment it is made.
TEST(HttpClient, TheConnectionIsClosedOnExec) {
  FakeChatServer server;
  server.enqueue(FakeReply::json(200, R"({"ok":true})"));
  ConnectionInspector inspector(server.port());
  auto client = Client::create(short_timeouts());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->post({server.base_url() + "/v1/chat/completions", "k", "{}"}, inspector));
  // Exactly one, so that the flag check below can neither pass on an empty list nor miss a second
  // socket.
  ASSERT_EQ(inspector.descriptor_flags.size(), 1U);
  EXPECT_EQ(inspector.descriptor_flags[0], FD_CLOEXEC);
}
