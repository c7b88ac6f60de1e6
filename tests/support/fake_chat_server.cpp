/*
 * Plays scripted HTTP replies to clients on loopback and records what they sent. The FakeReply
 * builders only append actions; nothing reaches a socket until serve walks them for a request. One
 * background thread runs the io_context, where accept_loop starts a serve coroutine per
 * connection, and serve parses a request, picks its reply, records the request and then performs
 * the actions. The test's thread adds replies and reads the records through the same Impl, under
 * its mutex, and the waiting methods sleep on its condition variable. Replies have to be in place
 * before the request they answer is fully read.
 */
#include "fake_chat_server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <set>

namespace tarvend::test {
namespace {

using asio::ip::tcp;

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 may be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A status outside the list still gets a well-formed line: 404 is sent as "HTTP/1.1 404
    // Status".
    default: return "Status";
  }
}

}  // namespace

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply reply;
  // The length is taken here, before the next line moves the body away; a body of "{}" announces
  // 2.
  reply.head(status, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}});
  reply.write(std::move(body));
  return reply;
}

FakeReply& FakeReply::head(int status, const Headers& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  return write(std::move(text));
}

FakeReply& FakeReply::write(std::string bytes) {
  actions_.push_back({Kind::Write, std::move(bytes), {}});
  return *this;
}

FakeReply& FakeReply::chunk(std::string_view data) {
  char size[32];
  // The size line counts bytes in hexadecimal, so 26 bytes go out as "1a". Empty data gives "0",
  // an empty line and thus the same bytes as last_chunk: it ends the body.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return write(std::string(size) + std::string(data) + "\r\n");
}

FakeReply& FakeReply::last_chunk() { return write("0\r\n\r\n"); }

FakeReply& FakeReply::pause(std::chrono::milliseconds duration) {
  actions_.push_back({Kind::Pause, {}, duration});
  return *this;
}

FakeReply& FakeReply::stall() {
  actions_.push_back({Kind::Stall, {}, {}});
  return *this;
}

FakeReply& FakeReply::close() {
  actions_.push_back({Kind::Close, {}, {}});
  return *this;
}

FakeReply& FakeReply::cut() {
  actions_.push_back({Kind::Cut, {}, {}});
  return *this;
}

std::string RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  // A missing header and one with an empty value look the same here; has_header tells them apart.
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  const std::string wanted = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; });
}

// What the test's thread and the io thread share. The mutex guards the members below it, and
// whatever a waiting test looks for (a new request, a closed connection) is followed by a notify
// on `changed`.
struct FakeChatServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<FakeReply> replies;
  std::vector<std::pair<std::string, FakeReply>> routes;
  std::vector<RecordedRequest> requests;
  std::set<std::size_t> closed_connections;
  std::size_t next_connection = 0;

  void record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    changed.notify_all();
  }

  void mark_closed(std::size_t connection) {
    std::lock_guard lock(mutex);
    closed_connections.insert(connection);
    changed.notify_all();
  }

  FakeReply next_reply(const std::string& body) {
    std::lock_guard lock(mutex);
    for (const auto& [marker, reply] : routes) {
      // A routed reply is copied and stays for the next match, while a queued one is moved out and
      // used up.
      if (body.find(marker) != std::string::npos) return reply;
    }
    if (replies.empty()) return FakeReply::json(500, R"({"error":{"code":"no_scripted_reply"}})");
    FakeReply reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }

  // Reads until the client closes (or the connection fails) and records that.
  asio::awaitable<void> drain_until_closed(tcp::socket& socket, std::size_t connection) {
    char sink[4096];
    while (true) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), asio::experimental::as_tuple(asio::use_awaitable));
      // The end of the stream arrives as an error too, so a graceful close and a reset both leave
      // the loop. What the client still sends is thrown away.
      if (error) break;
    }
    mark_closed(connection);
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t connection) {
    std::string buffer;
    while (true) {
      // The read may bring in more than the head; head_size ends just after the blank line, and
      // the rest stays in `buffer` as the start of the body or of the next request.
      auto [error, head_size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                                asio::experimental::as_tuple(asio::use_awaitable));
      if (error) {
        mark_closed(connection);
        co_return;
      }
      RecordedRequest request;
      request.connection = connection;
      const std::string head = buffer.substr(0, head_size);
      buffer.erase(0, head_size);
      std::size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const auto first_space = request_line.find(' ');
      const auto second_space = request_line.find(' ', first_space + 1);
      request.method = request_line.substr(0, first_space);
      // For "POST /v1/chat HTTP/1.1" the spaces are at 4 and 13, so the target is the 8 characters
      // from 5 on.
      request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
      std::size_t pos = line_end + 2;
      while (pos < head.size()) {
        const std::size_t end = head.find("\r\n", pos);
        if (end == pos || end == std::string::npos) break;
        const std::string line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        // For an empty value the search finds nothing and returns npos, and the erase then leaves
        // the value empty.
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
        pos = end + 2;
      }
      std::size_t length = 0;
      if (request.has_header("Content-Length")) length = std::stoul(request.header("Content-Length"));
      // Only the part that did not come with the head is read: with a length of 10 and 4 bytes
      // buffered, exactly 6 more. Asking for all 10 would wait for bytes the client never sends.
      if (buffer.size() < length) {
        auto [body_error, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                         asio::transfer_exactly(length - buffer.size()),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
        if (body_error) {
          mark_closed(connection);
          co_return;
        }
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      // Chosen before record moves the body away. The local copy also keeps the bytes alive while
      // the writes below are suspended.
      const FakeReply reply = next_reply(request.body);
      // Recorded before the first action runs, so a test can see the request while its reply is
      // still pausing or stalled.
      record(std::move(request));

      for (const auto& action : reply.actions()) {
        switch (action.kind) {
          case FakeReply::Kind::Write: {
            auto [write_error, n] =
                co_await asio::async_write(socket, asio::buffer(action.bytes), asio::experimental::as_tuple(asio::use_awaitable));
            if (write_error) {
              mark_closed(connection);
              co_return;
            }
            break;
          }
          case FakeReply::Kind::Pause: {
            // The timer suspends this coroutine alone; other connections are served meanwhile on
            // the same thread.
            asio::steady_timer timer(socket.get_executor(), action.pause);
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            break;
          }
          case FakeReply::Kind::Stall:
          case FakeReply::Kind::Close: {
            if (action.kind == FakeReply::Kind::Close) {
              // Only the sending side is shut: the client reads the end of the body, and the
              // socket stays open to notice when the client closes its own side.
              asio::error_code ignored;
              socket.shutdown(tcp::socket::shutdown_send, ignored);
            }
            co_await drain_until_closed(socket, connection);
            co_return;
          }
          case FakeReply::Kind::Cut: {
            asio::error_code ignored;
            // Lingering for zero seconds makes close drop the connection with a reset in place of
            // the normal end of stream.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            // A cut counts as closed as well, so wait_client_closed returns true for it without
            // the client doing anything.
            mark_closed(connection);
            co_return;
          }
        }
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return;
      std::size_t connection = 0;
      {
        std::lock_guard lock(mutex);
        connection = next_connection++;
      }
      asio::co_spawn(io, serve(std::move(socket), connection), asio::detached);
    }
  }
};

FakeChatServer::FakeChatServer() : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Port 0 let the system choose; the real number is known only after the bind. The socket already
  // listens before the thread starts, so a client may connect as soon as the constructor returns.
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeChatServer::~FakeChatServer() {
  // An accept is always pending, so run() would not return by itself; without the stop the join
  // would hang.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t unused_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

std::string FakeChatServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeChatServer::route(std::string marker, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.emplace_back(std::move(marker), std::move(reply));
}

void FakeChatServer::enqueue(FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeChatServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, since the io thread may append to the vector as soon as the lock is released.
  return impl_->requests;
}

bool FakeChatServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

bool FakeChatServer::wait_client_closed(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    // An index whose request has not arrived yet keeps waiting. Requests that shared one
    // kept-alive connection share its closed state.
    return index < impl_->requests.size() && impl_->closed_connections.count(impl_->requests[index].connection) != 0;
  });
}

}  // namespace tarvend::test
