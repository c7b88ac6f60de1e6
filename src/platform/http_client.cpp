#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <type_traits>

#include "common/fault_point.hpp"
#include "common/secret_bytes.hpp"

namespace tarvend::platform::http {
namespace {

// libcurl, loaded when the first client is made rather than with the program: no start
// needs HTTP, and libcurl brings a few dozen libraries of its own (TLS, Kerberos, LDAP,
// SSH, IDN), whose loading and relocation were about half of what a start spent before
// its first line of code. The soname the distributions ship.
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The library's functions, or null where it cannot be loaded (or lacks one of them),
// with why.
struct Loaded {
  const Curl* functions = nullptr;
  std::string cause;
};

// The loader's text of its last failure on this thread.
std::string loader_text() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "the loader gave no reason";
}

Loaded load_curl() {
  const auto armed = fault::hit(kFaultLibraryName);
  const std::string name = armed ? *armed : kCurlLibrary;
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {nullptr, name + " cannot be loaded: " + loader_text()};
  static Curl functions;
  const auto take = [library](auto& function, const char* symbol) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, symbol));
    return function != nullptr;
  };
  const bool whole = take(functions.global_init, "curl_global_init") &&
                     take(functions.easy_init, "curl_easy_init") &&
                     take(functions.easy_cleanup, "curl_easy_cleanup") &&
                     take(functions.easy_reset, "curl_easy_reset") &&
                     take(functions.easy_setopt, "curl_easy_setopt") &&
                     take(functions.easy_getinfo, "curl_easy_getinfo") &&
                     take(functions.multi_init, "curl_multi_init") &&
                     take(functions.multi_cleanup, "curl_multi_cleanup") &&
                     take(functions.multi_add_handle, "curl_multi_add_handle") &&
                     take(functions.multi_remove_handle, "curl_multi_remove_handle") &&
                     take(functions.multi_perform, "curl_multi_perform") &&
                     take(functions.multi_poll, "curl_multi_poll") &&
                     take(functions.multi_info_read, "curl_multi_info_read") &&
                     take(functions.multi_wakeup, "curl_multi_wakeup") &&
                     take(functions.slist_append, "curl_slist_append") &&
                     take(functions.slist_free_all, "curl_slist_free_all");
  if (!whole) return {nullptr, name + " cannot be used: " + loader_text()};
  if (const CURLcode set_up = functions.global_init(CURL_GLOBAL_DEFAULT); set_up != CURLE_OK) {
    return {nullptr, name + " cannot be used: its set-up failed with code " + std::to_string(set_up)};
  }
  return {&functions, {}};
}

// Loaded once, when the first client is made; a library that could not be loaded is not
// tried again.
const Loaded& loaded_curl() {
  static const Loaded loaded = load_curl();
  return loaded;
}

const Curl* curl() { return loaded_curl().functions; }

}  // namespace

struct Cancellation::Shared {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  // The multi handle of the exchange waiting on this signal, to wake it at once.
  CURLM* waiting = nullptr;
};

Cancellation::Cancellation() : shared_(std::make_shared<Shared>()) {}
Cancellation::~Cancellation() = default;

void Cancellation::cancel() {
  shared_->cancelled.store(true);
  std::lock_guard lock(shared_->mutex);
  if (shared_->waiting != nullptr) curl()->multi_wakeup(shared_->waiting);
}

bool Cancellation::cancelled() const { return shared_->cancelled.load(); }

struct Client::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Handles() {
    if (multi != nullptr) curl()->multi_cleanup(multi);
    if (easy != nullptr) curl()->easy_cleanup(easy);
  }
};

namespace {

// The headers of one request; the Authorization line's copies are zeroed when the
// list is dropped.
class RequestHeaders {
 public:
  explicit RequestHeaders(std::string_view bearer_token) {
    std::string authorization;
    authorization.reserve(22 + bearer_token.size() + 1);
    authorization.append("Authorization: Bearer ").append(bearer_token);
    append(authorization.c_str());
    secret::secure_zero(authorization);
    append("Content-Type: application/json");
    // A body is sent at once; no round trip waiting for "100 Continue".
    append("Expect:");
  }
  ~RequestHeaders() {
    for (curl_slist* item = list_; item != nullptr; item = item->next) {
      secret::secure_zero(item->data, std::char_traits<char>::length(item->data));
    }
    curl()->slist_free_all(list_);
  }
  RequestHeaders(const RequestHeaders&) = delete;
  RequestHeaders& operator=(const RequestHeaders&) = delete;
  curl_slist* list() const { return list_; }
  bool ok() const { return ok_; }

 private:
  void append(const char* line) {
    curl_slist* next = curl()->slist_append(list_, line);
    if (next == nullptr) {
      ok_ = false;
    } else {
      list_ = next;
    }
  }
  curl_slist* list_ = nullptr;
  bool ok_ = true;
};

// What the libcurl callbacks of one exchange share.
struct ExchangeState {
  CURL* easy;
  ResponseReader& reader;
  bool head_delivered = false;
  bool stopped = false;

  // Hands the head to the reader once; false when the reader stops.
  bool deliver_head() {
    head_delivered = true;
    long code = 0;
    curl()->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    curl()->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    ResponseHead head;
    head.status = static_cast<std::uint16_t>(code < 0 ? 0 : (code > 65535 ? 65535 : code));
    if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
    if (reader.on_head(head) == Flow::Stop) {
      stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<ExchangeState*>(user);
  const std::size_t total = size * count;
  // Lines after the head (trailers) are of no interest.
  if (state->head_delivered) return total;
  const std::string_view line(data, total);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl()->easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim response ("100 Continue") is followed by the real head.
    if (code >= 100 && code < 200) return total;
    if (!state->deliver_head()) return 0;
  }
  return total;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<ExchangeState*>(user);
  const std::size_t total = size * count;
  if (!state->head_delivered && !state->deliver_head()) return 0;
  if (state->reader.on_body(std::string_view(data, total)) == Flow::Stop) {
    state->stopped = true;
    return 0;
  }
  return total;
}

// Makes each socket of an exchange close-on-exec as it is made, in one step: a program
// started meanwhile, by this process or by a library in it (the toolkit, the web
// engine, the bus), never holds a provider connection, which would stay open (and the
// provider generating) as long as that program runs, after the exchange has ended.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Registers the running exchange with its cancellation for the time it waits.
class CancellationWait {
 public:
  CancellationWait(const std::shared_ptr<Cancellation::Shared>* shared, CURLM* multi)
      : shared_(shared != nullptr ? *shared : nullptr) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      shared_->waiting = multi;
    }
  }
  ~CancellationWait() {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      shared_->waiting = nullptr;
    }
  }
  CancellationWait(const CancellationWait&) = delete;
  CancellationWait& operator=(const CancellationWait&) = delete;
  bool cancelled() const { return shared_ && shared_->cancelled.load(); }

 private:
  std::shared_ptr<Cancellation::Shared> shared_;
};

}  // namespace

std::expected<Client, BuildFailure> Client::create(Timeouts timeouts) {
  if (curl() == nullptr) return std::unexpected(BuildFailure{loaded_curl().cause});
  // Armed by tests: libcurl cannot make its handles (no memory, no descriptor left).
  if (fault::hit("platform.http.client")) return std::unexpected(BuildFailure{});
  auto handles = std::make_unique<Handles>();
  handles->easy = curl()->easy_init();
  handles->multi = curl()->multi_init();
  if (handles->easy == nullptr || handles->multi == nullptr) return std::unexpected(BuildFailure{});
  return Client(std::move(handles), timeouts);
}

Client::Client(std::unique_ptr<Handles> handles, Timeouts timeouts)
    : handles_(std::move(handles)), timeouts_(timeouts) {}
Client::~Client() = default;
Client::Client(Client&& other) noexcept = default;
Client& Client::operator=(Client&& other) noexcept = default;

std::expected<void, Failure> Client::post(const PostRequest& request, ResponseReader& reader,
                                          const Cancellation* cancellation) {
  CURL* easy = handles_->easy;
  CURLM* multi = handles_->multi;
  ExchangeState state{easy, reader};
  RequestHeaders headers(request.bearer_token);
  if (!headers.ok()) return std::unexpected(Failure{FailureKind::Transport, false});

  curl()->easy_reset(easy);
  curl()->easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl()->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
  curl()->easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list());
  curl()->easy_setopt(easy, CURLOPT_POSTFIELDS, request.json_body.data());
  curl()->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body.size()));
  curl()->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  curl()->easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
  curl()->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl()->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl()->easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl()->easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl()->easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl()->easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl()->easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl()->easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl()->easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  // Plain http reaches only the loopback test server; never send it through a proxy.
  if (request.url.starts_with("http://")) curl()->easy_setopt(easy, CURLOPT_PROXY, "");
  curl()->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl()->easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl()->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_bytes);
  curl()->easy_setopt(easy, CURLOPT_WRITEDATA, &state);

  if (curl()->multi_add_handle(multi, easy) != CURLM_OK) {
    return std::unexpected(Failure{FailureKind::Transport, false});
  }
  std::optional<CURLcode> outcome;
  bool cancelled = false;
  {
    CancellationWait wait(cancellation != nullptr ? &cancellation->shared_ : nullptr, multi);
    while (true) {
      if (wait.cancelled()) {
        cancelled = true;
        break;
      }
      int running = 0;
      if (curl()->multi_perform(multi, &running) != CURLM_OK) break;
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* message = curl()->multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == easy) outcome = message->data.result;
        }
        break;
      }
      if (curl()->multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
  }
  // Removing the handle closes its connection (nothing is kept for reuse).
  curl()->multi_remove_handle(multi, easy);
  curl()->easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  if (cancelled) return std::unexpected(Failure{FailureKind::Cancelled, state.head_delivered});
  if (outcome == CURLE_OK) {
    // A response without a body still has its head delivered.
    if (!state.head_delivered && !state.deliver_head()) return {};
    return {};
  }
  if (outcome == CURLE_WRITE_ERROR && state.stopped) return {};
  if (outcome == CURLE_OPERATION_TIMEDOUT) return std::unexpected(Failure{FailureKind::Timeout, state.head_delivered});
  return std::unexpected(Failure{FailureKind::Transport, state.head_delivered});
}

}  // namespace tarvend::platform::http
