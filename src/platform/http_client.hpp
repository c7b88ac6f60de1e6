#pragma once
// HTTP POST with a bearer key and a JSON body (libcurl). The caller sees the
// response's status and declared length before any byte of the body, then the body
// chunk by chunk, and may stop at any point. A Cancellation aborts a transfer at
// once from another thread.
//
// Fixed settings: TLS verification on, no redirects followed, no low-speed limit,
// no connection kept after the exchange, nothing printed. libcurl's own error texts
// never leave this file: a failure is only a kind. A client that cannot be made says
// why where the system's loader does: libcurl that cannot be loaded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvend::platform::http {

struct Timeouts {
  // Connection set-up (resolve, TCP, TLS).
  std::chrono::milliseconds connect{10'000};
  // The whole exchange: connection, request, response head and every body byte.
  std::chrono::milliseconds total{30'000};
};

struct ResponseHead {
  std::uint16_t status = 0;
  // The declared Content-Length, when the response declares one.
  std::optional<std::uint64_t> content_length;
};

enum class Flow { Continue, Stop };

// Receives one response as it arrives: the head once, then the body in chunks.
// Returning Stop ends the exchange at once; it is not a failure.
class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  virtual Flow on_head(const ResponseHead& head) = 0;
  virtual Flow on_body(std::string_view chunk) = 0;
};

enum class FailureKind {
  Timeout,    // the connect or the total time-out ran out
  Transport,  // anything else: no connection, TLS, a cut connection, a bad response
  Cancelled,  // the Cancellation was signalled
};

struct Failure {
  FailureKind kind;
  // Whether the reader had received the head before the failure.
  bool head_received = false;
};

// A signal that aborts a running exchange at once (the exchange waits on its
// sockets and on this signal together). It may be signalled before, during or after
// the exchange, from any thread; once signalled it stays so.
class Cancellation {
 public:
  Cancellation();
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void cancel();
  bool cancelled() const;

  // The flag and the waiting exchange, shared with the exchange that waits on it.
  struct Shared;

 private:
  friend class Client;
  std::shared_ptr<Shared> shared_;
};

struct PostRequest {
  std::string url;
  // Sent as "Authorization: Bearer TOKEN"; every copy this layer makes is zeroed.
  std::string_view bearer_token;
  // Sent as the body with "Content-Type: application/json".
  std::string_view json_body;
};

// The client could not be made: libcurl could not be loaded, or could not make its
// handles.
struct BuildFailure {
  // Why, where that is known: "libcurl.so.4 cannot be loaded: " and the loader's text
  // ("libcurl.so.4: cannot open shared object file: No such file or directory"), or
  // "libcurl.so.4 cannot be used: " and what it lacks. Empty where libcurl could not
  // make its handles, of which it says nothing more.
  std::string cause;
};

// A name armed here (`platform.http.library=fail:NAME`) is loaded in libcurl's place when
// the first client is made, as on a machine where libcurl is missing or cannot be loaded.
inline constexpr const char* kFaultLibraryName = "platform.http.library";

class Client {
 public:
  // Fails when libcurl cannot be loaded or cannot make its handles.
  static std::expected<Client, BuildFailure> create(Timeouts timeouts = {});
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one exchange to the end of the body, to the reader's Stop, to a failure
  // or to the cancellation.
  std::expected<void, Failure> post(const PostRequest& request, ResponseReader& reader,
                                    const Cancellation* cancellation = nullptr);

 private:
  struct Handles;
  explicit Client(std::unique_ptr<Handles> handles, Timeouts timeouts);
  std::unique_ptr<Handles> handles_;
  Timeouts timeouts_;
};

}  // namespace tarvend::platform::http
