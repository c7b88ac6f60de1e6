#pragma once
// A fake chat-completions server for tests: HTTP/1.1 on 127.0.0.1 at an ephemeral
// port, answering each request with the next scripted reply. A reply is a sequence
// of actions (the head, body pieces, pauses, a stall, a graceful close or a cut), so
// one script can play a plain answer, a server-sent event stream, a provider that
// hangs, or a connection that breaks half-way. Every request is recorded with its
// head and body, and so is whether the client closed its connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvend::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

class FakeReply {
 public:
  enum class Kind { Write, Pause, Stall, Close, Cut };
  struct Action {
    Kind kind;
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };

  // A whole answer: the status, a JSON content type, its Content-Length, the body.
  static FakeReply json(int status, std::string body);

  // The status line and the headers as given (nothing is added).
  FakeReply& head(int status, const Headers& headers = {});
  // Raw bytes on the connection.
  FakeReply& write(std::string bytes);
  // One chunk of a chunked body, and the chunk that ends it.
  FakeReply& chunk(std::string_view data);
  FakeReply& last_chunk();
  FakeReply& pause(std::chrono::milliseconds duration);
  // Sends nothing more and waits until the client closes or the server stops.
  FakeReply& stall();
  // Closes the connection after what was written (the end of a body without length).
  FakeReply& close();
  // Breaks the connection off (a reset) after what was written.
  FakeReply& cut();

  const std::vector<Action>& actions() const { return actions_; }

 private:
  std::vector<Action> actions_;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::size_t connection = 0;

  // The value of the first header with this name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class FakeChatServer {
 public:
  FakeChatServer();
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base_url() const;

  // A request whose body contains `marker` gets this reply, as often as such a
  // request comes (for requests that may arrive in any order). The first matching
  // route wins; routes come before the queue.
  void route(std::string marker, FakeReply reply);
  // Other requests take the queued replies in order, one each. Without one the
  // server answers 500.
  void enqueue(FakeReply reply);

  std::vector<RecordedRequest> requests() const;
  // Waits until `count` requests have arrived (false on time-out).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until the client has closed the connection that carried request `index`.
  bool wait_client_closed(std::size_t index, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on (bound for a moment and released).
std::uint16_t unused_loopback_port();

}  // namespace tarvend::test
