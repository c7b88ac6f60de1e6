/*
 * Runs desktop windows around web views that load the embedded front end and talk to the back end
 * through script messages. run() starts the GTK loop, and the setup callback runs inside it. A
 * page message goes from a web view signal to the bridge; its answer returns as a script queued by
 * post() and run on the loop's thread. Windows and dialogs belong to that thread, and other
 * threads reach them through the queue or read the mutex-guarded labels. request_exit() closes the
 * windows and ends the loop, after which run() releases the rest.
 */
#include "platform/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/secret_bytes.hpp"
#include "platform/assets.hpp"
#include "platform/heap_policy.hpp"
#include "platform/page_bridge.hpp"

namespace tarvend::platform {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Page scripts reach this handler through window.webkit.messageHandlers. The same name has to be
// used in the signal detail, the registration and the unregistration, or messages are not heard.
constexpr const char* kMessageHandler = "tarvend";
// Names the folder under the data directory that holds the web view's storage. With another name
// the page would start with empty local storage, as the old folder would no longer be read.
constexpr const char* kProfileFolder = "EBWebView";

// Traced runs only: once a page has loaded, one registered command goes the whole
// way through the page's bridge, so the check sees a real round trip.
constexpr const char* kBridgeProbe =
    "window.__TARVEND__.invoke('app_health', {}).then("
    "(v) => console.log('tarvend-probe ok ' + JSON.stringify(v)),"
    "(e) => console.log('tarvend-probe err ' + JSON.stringify(e)));";

// The opt-in trace of the end-to-end check (see gtk_shell.hpp).
class Trace {
 public:
  // The value must be exactly "1"; "true" leaves the trace off. The reload command is taken over
  // only when the trace is on, so setting it alone has no effect.
  Trace() {
    const char* value = std::getenv("TARVEND_DESKTOP_TRACE");
    enabled_ = value != nullptr && std::string_view(value) == "1";
    const char* reload = std::getenv("TARVEND_DESKTOP_RELOAD_AFTER");
    if (enabled_ && reload != nullptr) reload_after_ = reload;
  }
  bool enabled() const { return enabled_; }
  // Traced runs only: whether this successful reply is the one after which the check
  // wants the page loaded a second time in the same process (once per run).
  bool take_reload(const std::string& command, bool ok) {
    // Replies are sent from different threads, so comparing and clearing happen under one lock. Of
    // two matching replies at the same moment, one gets true and the other finds the name already
    // cleared.
    std::lock_guard lock(mutex_);
    if (!ok || reload_after_.empty() || command != reload_after_) return false;
    reload_after_.clear();
    return true;
  }
  void line(const std::string& text) {
    if (!enabled_) return;
    // Held for the whole line so that lines from several threads do not mix.
    std::lock_guard lock(mutex_);
    std::cerr << "tarvend-trace: " << text << std::endl;
  }

 private:
  bool enabled_ = false;
  std::string reload_after_;
  std::mutex mutex_;
};

}  // namespace

// One window and its web view. Lives from create_window to the window's "destroy".
struct ShellWindow {
  // Does not own: the Impl holds this struct in its windows map and outlives it. Signal handlers
  // get a pointer to this struct as their data and reach everything else through this field.
  GtkShell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // A reference of our own, kept beside the one the view takes, and given back in
  // window_destroyed().
  WebKitUserContentManager* content = nullptr;
  std::uint64_t page = 0;  // counts committed page loads; a reply goes only to the page that asked
};

// Holds the state behind GtkShell. The queue, the labels and the background threads each have
// their own mutex, since other threads touch them. The windows and open_dialogs maps have none, so
// code that uses them must run on the loop's thread, directly or through post(). The asset table
// and the shell are held by reference and must outlive this object.
struct GtkShell::Impl final : PageHost {
  Impl(GtkShell& shell, std::string identifier, const AssetTable& assets)
      : shell(shell), identifier(std::move(identifier)), assets(assets), bridge(*this, shell.opener()) {}

  // --- the main thread's work queue -------------------------------------------------
  // Replies, channel messages and events may come from any thread; they reach the
  // windows through this one FIFO queue, so they arrive in the order they were sent.
  bool post(std::function<void()> work) {
    // False means the loop is not running and the work was not taken. Checking loop_running under
    // the lock that run() holds when it clears the queue means that no work slips in after the
    // clearing.
    std::lock_guard lock(queue_mutex);
    if (!loop_running) return false;
    queue.push_back(std::move(work));
    // One idle source serves the whole queue. With three posts in a row, the first adds the source
    // and the other two just append.
    if (!drain_scheduled) {
      drain_scheduled = true;
      // The default priority, not the lower idle one, keeps replies from waiting behind redraws.
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
    return true;
  }

  // Takes one piece of work at a time until the queue is empty, then removes its own source. Work
  // posted while it runs is picked up in the same pass.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(self->queue_mutex);
        if (self->queue.empty()) {
          // Cleared under the same lock that saw the empty queue. A post on another thread
          // therefore either gets in before the check and is run here, or comes after it and
          // schedules a new source.
          self->drain_scheduled = false;
          return G_SOURCE_REMOVE;
        }
        work = std::move(self->queue.front());
        self->queue.pop_front();
      }
      // Called with the lock released: the work may call post() itself, and the mutex is not
      // recursive.
      work();
    }
  }

  // main_thread is set in run(). Before that it equals no running thread's id, so the answer is
  // false everywhere.
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs `work` on the main thread and waits for its result; nullopt when the loop
  // is not running (or ends before the work ran).
  template <class T>
  std::optional<T> call_on_main(std::function<T()> work) {
    // Shared because std::function needs a copyable closure and a promise can only be moved.
    // Calling this on the main thread would block the very loop that has to run the work, so
    // callers test on_main_thread() first.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if (!post([promise, work = std::move(work)] { promise->set_value(work()); })) return std::nullopt;
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the loop ended and dropped the work
    }
  }

  // --- windows --------------------------------------------------------------------
  ShellWindow* find_window(std::string_view label) {
    // The map's std::less<> allows the lookup by string_view without building a string. The
    // pointer is good until the window's "destroy" handling, so queued work keeps the label and
    // looks the window up again.
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Prefers the window labelled "main", then the first in label order; null when no window is
  // open.
  ShellWindow* any_window() {
    if (auto* main = find_window("main")) return main;
    return windows.empty() ? nullptr : windows.begin()->second.get();
  }

  // Starts the script and does not wait: without a callback its result and any script error are
  // dropped. The length is passed along, so the text is not measured again. Main thread only, as
  // it touches the view.
  void run_script(ShellWindow& window, const std::string& script) {
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  std::expected<void, std::string> ensure_web_context();
  std::expected<void, std::string> create_window_here(const WindowConfig& config);
  void window_destroyed(ShellWindow& window);
  void request_exit();

  // --- page requests --------------------------------------------------------------
  // `large` marks a large request (empty otherwise): the responder keeps a copy, so
  // the request counts as in flight until whatever answers it has let go.
  Responder responder_for(const std::string& label, std::uint64_t page, std::uint64_t id, const std::string& name,
                          const LargeRequestMark& large) {
    // Shared by both reply functions below and by every copy of them, so a request gets one answer
    // however many are tried. A second answer is ignored without a word.
    auto answered = std::make_shared<std::once_flag>();
    // The reply script is written once, straight from the command's value or text:
    // window.__TARVEND__.__reply(ID,OK,VALUE) with VALUE in its ASCII form.
    auto send = [this, label, page, id, name, answered, large](bool ok, auto&& append_value, auto&& traced_text) {
      // The script is built on the answering thread, and just its running is left to the main
      // thread. If building it throws, call_once leaves the flag unset and a later answer can
      // still go out.
      std::call_once(*answered, [&] {
        // traced_text is called inside this test, so an untraced run does not pay for a second
        // serialisation. The trace shows a hash in place of the reply's content.
        if (trace.enabled()) {
          trace.line("reply " + label + " #" + std::to_string(id) + " " + name + (ok ? " ok" : " err") +
                     " sha256=" + digest::sha256_hex(traced_text()));
        }
        std::string script = reply_script(id, ok, append_value);
        const bool reload = trace.enabled() && trace.take_reload(name, ok);
        post([this, label, page, reload, script = std::move(script)] {
          ShellWindow* window = find_window(label);
          // Ids belong to the page that issued them. If page 3 asked and a reload has since
          // committed page 4, the numbers differ and the reply is dropped before it can reach the
          // new page's script.
          if (window != nullptr && window->page == page) run_script(*window, script);
          if (reload && window != nullptr) {
            trace.line("page-reload " + label);
            webkit_web_view_reload(window->view);
          }
        });
      });
    };
    // Two ways in for one answer: a JSON value to be serialised, or a text that is already JSON
    // and is just brought into ASCII form.
    return Responder(
        [send](bool ok, const ordered_json& value) {
          send(
              ok, [&](std::string& script) { tarvend::json::append(script, value, true); },
              [&] { return tarvend::json::dump(value); });
        },
        [send](bool ok, std::string_view text) {
          send(
              ok, [&](std::string& script) { tarvend::json::append_ascii(script, text); },
              [&] { return std::string(text); });
        });
  }

  // A page message the memory could not hold: answered where its first bytes give its id.
  void page_unheld(ShellWindow& window, std::string_view message) {
    // The page number is taken now, while the message is being handled, so that an answer given
    // later can be matched against it. No large-request mark is passed on, because the message was
    // not taken in as a request.
    const std::string label = window.label;
    const std::uint64_t page = window.page;
    auto answered = bridge.answer_unheld(message, [&](std::uint64_t id, const std::string& name) {
      trace.line("request " + label + " #" + std::to_string(id) + " (held by no memory)");
      return responder_for(label, page, id, name, {});
    });
    if (!answered) trace.line("unanswerable " + label + ": " + answered.error());
  }

  // The bridge reads the id and name from the message and calls back for a responder, which is
  // bound to this label and page. A message that yields no usable request gets no reply and leaves
  // just a trace line.
  void page_message(ShellWindow& window, const std::string& message, const LargeRequestMark& large) {
    const std::string label = window.label;
    const std::uint64_t page = window.page;
    auto handled = bridge.handle(label, message, [&](std::uint64_t id, const std::string& name) {
      trace.line("request " + label + " #" + std::to_string(id) + " " + name);
      return responder_for(label, page, id, name, large);
    });
    if (!handled) trace.line("unanswerable " + label + ": " + handled.error());
  }

  template <class Choice, class Show>
  Choice ask(Show show);

  // --- PageHost -------------------------------------------------------------------
  void show_open_dialog(const std::string& window, const OpenDialogOptions& options,
                        std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
  void show_save_dialog(const std::string& window, const SaveDialogOptions& options,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;
  // The same dialog for the back end's commands, which tell a chosen location that is
  // no local file from a cancelled dialog.
  void show_save_dialog_for_location(const std::string& window, const SaveDialogOptions& options,
                                     std::function<void(std::optional<ChosenLocation>)> done);

  // Runs the script at once instead of queueing it, so it must be called on the main thread. The
  // event name goes through JSON as well, which makes it a quoted and escaped script literal. A
  // label without a window is ignored.
  void deliver_event(const std::string& label, std::string_view event, const ordered_json& payload) override {
    ShellWindow* window = find_window(label);
    if (window == nullptr) return;
    trace.line("event " + label + " " + std::string(event));
    run_script(*window, page_call("__event", {ascii_json(json(event)), ascii_json(payload)}));
  }

  void destroy_window(const std::string& label) override {
    // Not inside the web view's own signal: the window goes on the next turn.
    post([this, label] {
      // Looked up when the work runs, so a second request for the same window finds nothing and
      // does no harm.
      if (ShellWindow* window = find_window(label)) gtk_widget_destroy(window->window);
    });
  }

  void run_in_background(std::function<void()> job) override {
    // The thread starts here and its handle stays in the list until run() joins it after the loop.
    // Work that needs a window has to go through post().
    std::lock_guard lock(background_mutex);
    background.emplace_back(std::move(job));
  }

  // Dialogs still open when the loop ends are answered as cancelled.
  struct OpenDialog {
    std::function<void(std::optional<std::vector<ChosenLocation>>)> done;
  };
  // Ends one dialog, whether the user answered or the loop is over. The map entry decides who
  // answers: it is removed before the callback runs, so a second call for the same dialog returns
  // at the first test.
  void finish_dialog(GtkNativeDialog* dialog, std::optional<std::vector<ChosenLocation>> chosen) {
    const auto it = open_dialogs.find(dialog);
    if (it == open_dialogs.end()) return;
    auto done = std::move(it->second.done);
    open_dialogs.erase(it);
    // Disconnected before the dialog is destroyed, so that taking it down cannot lead back into
    // on_dialog_response().
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_native_dialog_destroy(dialog);
    // Destroying hides the dialog and lets GTK drop its hold, but the reference from
    // gtk_file_chooser_native_new() is ours to release.
    g_object_unref(dialog);
    // Last, with the dialog gone and its entry erased, so the callback may open another dialog.
    done(std::move(chosen));
  }

  GtkShell& shell;
  std::string identifier;
  const AssetTable& assets;
  Trace trace;
  PageBridge bridge;
  ShellCallbacks callbacks;

  // Created with the first window, shared by all of them and released at the end of run().
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;  // main thread only
  std::map<GtkNativeDialog*, OpenDialog> open_dialogs;                       // main thread only
  // Each window's label with the address its web view shows, for has_window and
  // window_url from any thread without a trip to the main thread.
  std::mutex labels_mutex;
  std::map<std::string, std::string, std::less<>> labels;

  // Updates an existing label and does not add one. Labels come and go in create_window_here() and
  // window_destroyed(), so an address change cannot bring back a closed window's label.
  void remember_address(const ShellWindow& window) {
    const char* uri = webkit_web_view_get_uri(window.view);
    std::lock_guard lock(labels_mutex);
    const auto it = labels.find(window.label);
    if (it != labels.end()) it->second = uri != nullptr ? uri : "";
  }

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
  bool loop_running = false;
  std::thread::id main_thread;

  std::mutex background_mutex;
  std::vector<std::jthread> background;

  // TARVEND_BRIDGE_BENCH: how many calls of each kind the page times; none when off.
  std::optional<unsigned> bridge_bench;
  bool bridge_bench_started = false;

  bool set_up = false;
  // Set once by request_exit(). From then on a close request is not forwarded to the page.
  bool exiting = false;
  // The value run() returns; a failed setup or benchmark sets it to 1.
  int status = 0;
};

namespace {

using Impl = GtkShell::Impl;

// --- the embedded assets under tarvend://localhost/ ---------------------------------

void finish_scheme_request(WebKitURISchemeRequest* request, unsigned status, std::string body,
                           const std::string& content_type) {
  // The body moves to the heap and the GBytes refer to it without copying. The string is deleted
  // by the free function when the last holder of the bytes lets go, which can be well after this
  // function returns.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  // Read before our reference to the bytes is given up.
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Sent with error answers too, since every path of on_scheme_request() ends here.
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  // Headers given here replace WebKit's own, so the type goes in them as well.
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  // Stops the web view from guessing a type other than the one stated.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Answers one request for the page's scheme. The address is tested first, then the method, then
// the table, and each failure ends the request with an empty body. A request must be finished on
// every path, or the web view keeps waiting for it.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string key = path != nullptr ? path : "";
  if (uri == nullptr || !is_page_url(uri)) {
    impl->trace.line("asset 404 " + std::string(uri != nullptr ? uri : ""));
    return finish_scheme_request(request, 404, {}, "text/plain");
  }
  if (method != nullptr && std::string_view(method) != "GET") {
    impl->trace.line("asset 405 " + key);
    return finish_scheme_request(request, 405, {}, "text/plain");
  }
  auto served = impl->assets.serve(key);
  if (!served) {
    impl->trace.line("asset 404 " + key);
    return finish_scheme_request(request, 404, {}, "text/plain");
  }
  if (!*served) {
    // Printed in untraced runs as well: a damaged entry is a broken build, unlike an unknown key,
    // which gives a plain 404. The page sees just the status.
    std::cerr << "Tarvend " << served->error() << std::endl;
    impl->trace.line("asset 500 " + key);
    return finish_scheme_request(request, 500, {}, "text/plain");
  }
  impl->trace.line("asset 200 " + key);
  finish_scheme_request(request, 200, std::move((*served)->bytes), (*served)->content_type);
}

// --- web view signals ----------------------------------------------------------------

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // Brings a page's message to the bridge while keeping few copies of its text. The web view's
  // string is copied, wiped and freed before the bridge runs, and our own copy is wiped at the
  // end.
  auto* window = static_cast<ShellWindow*>(data);
  // Only a page of ours carries the bridge; anything else is not heard.
  const char* uri = webkit_web_view_get_uri(window->view);
  if (uri == nullptr || !is_page_url(uri)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    window->impl->trace.line("unanswerable " + window->label + ": a page message that is not text");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  const std::size_t length = text != nullptr ? std::char_traits<char>::length(text) : 0;
  // A request may carry a secret (an API key): its texts are wiped once served.
  std::string message;
  try {
    // Made before the message, so this copy is let go after the message's text.
    const LargeRequestMark large = mark_if_large(length);
    if (text != nullptr) message.assign(text, length);
    if (text != nullptr) secret::secure_zero(text, length);
    // Sets text to null, which tells the handler below whether the content is still there or has
    // already moved into message.
    g_free(std::exchange(text, nullptr));
    window->impl->page_message(*window, message, large);
  } catch (const std::bad_alloc&) {
    // No exception may leave into the web view's signal: a message the memory cannot
    // hold is answered where its id can be read, and the program goes on.
    try {
      // If the copy failed, text still holds the request. If the bridge ran out of memory later,
      // text is null and message holds it.
      window->impl->page_unheld(*window, text != nullptr ? std::string_view(text, length) : std::string_view(message));
    } catch (const std::bad_alloc&) {
    }
    if (text != nullptr) secret::secure_zero(text, length);
    g_free(text);
  }
  // Reached after success and after a caught allocation failure alike.
  secret::secure_zero(message);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  // Other decisions, such as how to treat a response, stay with WebKit; FALSE passes them on.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_page_url(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The window shows our page and nothing else; no page opens new windows.
  window->impl->trace.line("navigation-blocked " + window->label + " " + (uri != nullptr ? uri : ""));
  // Either verdict is final: TRUE keeps WebKit from applying its default afterwards. A new-window
  // request ends here even when it names one of our own pages.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Follows address changes that happen without a full load, such as a script changing the fragment,
// so window_url() stays current.
void on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->impl->remember_address(*window);
}

// Reacts to two of the load stages. At the commit the old page's state is dropped, and at the
// finish the traced probe and the benchmark start, since both need the page's bridge in place.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string shown = uri != nullptr ? uri : "";
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new page: replies and listeners of the previous one no longer apply.
    ++window->page;
    window->impl->bridge.forget_window(window->label);
    window->impl->trace.line("page-committed " + window->label + " " + shown);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    window->impl->trace.line("page-loaded " + window->label + " " + shown);
    if (window->impl->trace.enabled()) window->impl->run_script(*window, kBridgeProbe);
    Impl* impl = window->impl;
    // Started once for the whole process, not once for each page, so a reload or a second window
    // does not run it again.
    if (impl->bridge_bench && !impl->bridge_bench_started && is_page_url(shown)) {
      impl->bridge_bench_started = true;
      impl->run_script(*window, bridge_bench_script(*impl->bridge_bench));
    }
  }
}

// --- the bridge benchmark ------------------------------------------------------------

// The text of a script message from a page of ours; nullopt for anything else.
std::optional<std::string> bench_message_text(ShellWindow& window, WebKitJavascriptResult* result) {
  // The same tests as in on_script_message(), so the benchmark handlers are no wider a door than
  // the bridge. The string from WebKit is copied and then freed here.
  const char* uri = webkit_web_view_get_uri(window.view);
  if (uri == nullptr || !is_page_url(uri)) return std::nullopt;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return std::nullopt;
  gchar* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  return message;
}

// The bare round trip the bridge is measured against: the message is handed straight
// back to the page, with nothing read, registered or queued in between.
void on_bench_echo(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  auto text = bench_message_text(*window, result);
  if (!text) return;
  // Run straight from the signal and not through post(), so the queue's cost is not counted in the
  // baseline. The text is escaped through JSON before it becomes part of a script.
  window->impl->run_script(*window, "window.__TARVEND_BENCH__.echoed(" + ascii_json(json(*text)) + ");");
}

std::string bench_milliseconds(double ms) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f ms", ms);
  return buffer;
}

// Prints the page's measurements and ends the program. A report that cannot be parsed, is no
// object or carries an error sets the exit status to 1, so a script that started the run can tell.
void on_bench_result(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  auto text = bench_message_text(*window, result);
  if (!text) return;
  const auto report = tarvend::json::parse(*text);
  if (!report || !report->is_object() || report->contains("error") || !(*report)["invokeMs"].is_number() ||
      !(*report)["echoMs"].is_number()) {
    std::cout << "bridge benchmark failed: " << *text << std::endl;
    window->impl->status = 1;
  } else {
    const double invoke = (*report)["invokeMs"].get<double>();
    const double echo = (*report)["echoMs"].get<double>();
    char ratio[32];
    // An echo time of 0 would divide by zero, so the ratio is then shown as 0.00x. With 0.5 ms for
    // an invoke and 0.25 ms for an echo it reads 2.00x.
    std::snprintf(ratio, sizeof ratio, "%.2fx", echo > 0 ? invoke / echo : 0.0);
    std::cout << "bridge benchmark: " << (*report)["count"].dump() << " app_health invokes and as many bare "
              << "echoes in " << (*report)["batches"].dump() << " interleaved batches; median per call: "
              << "app_health " << bench_milliseconds(invoke) << ", echo " << bench_milliseconds(echo)
              << ", ratio " << ratio << std::endl;
  }
  Impl* impl = window->impl;
  // Queued because request_exit() destroys the windows, including the one whose signal is being
  // handled here.
  impl->post([impl] { impl->request_exit(); });
}

// Just traces the failure; FALSE leaves WebKit's own handling in place.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->impl->trace.line("page-load-failed " + window->label + " " + (uri != nullptr ? uri : "") + ": " +
                           (error != nullptr ? error->message : ""));
  return FALSE;
}

// Without dropping the listeners, on_delete_event() would forward the next close request to a page
// that can no longer answer, and the window would stay open.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  // The page is gone with its listeners; the window can be closed directly now.
  window->impl->bridge.forget_window(window->label);
  window->impl->trace.line("web-process-terminated " + window->label);
}

// Refuses whatever a page asks for, such as the camera or the location. TRUE marks the request as
// handled, so no default follows.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// --- window signals ------------------------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  Impl* impl = window->impl;
  // TRUE keeps the window open and leaves the closing to the page; FALSE lets GTK destroy it. A
  // page that listens has to destroy its window itself, through destroy_window(), or the close
  // button has no visible effect.
  if (!impl->exiting && impl->bridge.listens(window->label, kCloseRequestedEvent)) {
    // The page decides: it saves or discards its work and destroys the window itself.
    impl->trace.line("close-requested " + window->label + " forwarded");
    impl->deliver_event(window->label, kCloseRequestedEvent, json{{"label", window->label}});
    return TRUE;
  }
  impl->trace.line("close-requested " + window->label + " closing");
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->impl->window_destroyed(*window);
}

// --- dialogs -------------------------------------------------------------------------

GtkWindow* parent_of(Impl& impl, const std::string& label) {
  ShellWindow* window = impl.find_window(label);
  // A dialog for an unknown label is attached to another open window, and without any window it
  // has no parent.
  if (window == nullptr) window = impl.any_window();
  return window != nullptr ? GTK_WINDOW(window->window) : nullptr;
}

// For the extension "png" the filter gets "*.png" and "*.PNG", because GTK matches patterns by
// case. An empty extension or "*" matches every file. Each filter becomes one choice in the
// dialog.
void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      if (extension == "*" || extension.empty()) {
        gtk_file_filter_add_pattern(gtk_filter, "*");
        continue;
      }
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
      gchar* upper = g_utf8_strup(extension.c_str(), -1);
      gtk_file_filter_add_pattern(gtk_filter, (std::string("*.") + upper).c_str());
      g_free(upper);
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating filter
  }
}

// A default path names a folder, a file name, or a file in a folder.
void apply_default_path(GtkFileChooser* chooser, const std::optional<std::string>& default_path, bool saving) {
  if (!default_path || default_path->empty()) return;
  const std::filesystem::path path(*default_path);
  std::error_code ec;
  // The error_code form does not throw: a path that is missing or cannot be read just counts as no
  // folder.
  if (std::filesystem::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty() && std::filesystem::is_directory(folder, ec)) {
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  }
  // Saving to "/data/a.txt" opens /data with the name a.txt filled in. If /data does not exist,
  // the name is still offered. A bare "a.txt" has no parent folder, so it sets just the name.
  if (saving && path.has_filename()) {
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else if (!saving && std::filesystem::is_regular_file(path, ec)) {
    // An open dialog selects the file only if it exists, since there is nothing to choose
    // otherwise.
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// Each chosen location as a local path, or why it is none (its address).
std::optional<std::vector<ChosenLocation>> chosen_locations(GtkFileChooser* chooser) {
  std::vector<ChosenLocation> locations;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* it = files; it != nullptr; it = it->next) {
    GFile* file = G_FILE(it->data);
    if (gchar* path = g_file_get_path(file)) {
      locations.emplace_back(std::filesystem::path(path));
      g_free(path);
      continue;
    }
    gchar* uri = g_file_get_uri(file);
    // Kept as an error entry and not skipped, so the save dialog's caller can tell it from a
    // cancelled dialog.
    locations.emplace_back(std::unexpected(std::string("not a local file: ") + (uri != nullptr ? uri : "")));
    g_free(uri);
  }
  // The list and a reference to each file in it belong to the caller.
  g_slist_free_full(files, g_object_unref);
  if (locations.empty()) return std::nullopt;
  return locations;
}

// The local paths among the chosen locations; none at all counts as no choice.
std::optional<std::vector<std::filesystem::path>> local_paths_of(std::optional<std::vector<ChosenLocation>> chosen) {
  if (!chosen) return std::nullopt;
  std::vector<std::filesystem::path> paths;
  // Of one local and one remote choice, just the local path is returned. If all are remote, the
  // result is the same as for a cancelled dialog.
  for (auto& location : *chosen) {
    if (location) paths.push_back(std::move(*location));
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

// Every response other than accept, closing the dialog included, leaves the choice empty and
// counts as cancelled.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::optional<std::vector<ChosenLocation>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_locations(GTK_FILE_CHOOSER(dialog));
  impl->finish_dialog(dialog, std::move(chosen));
}

}  // namespace

// Returns as soon as the dialog is shown; the choice comes later through on_dialog_response() and
// finish_dialog(). Main thread only, because of the widgets and the open_dialogs map.
void Impl::show_open_dialog(const std::string& window, const OpenDialogOptions& options,
                            std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = options.title.value_or(options.directory ? "Open Folder" : "Open File");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent_of(*this, window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, options.filters);
  apply_default_path(chooser, options.default_path, false);
  // Entered before the dialog is shown: finish_dialog() ignores a dialog that is not in the map,
  // and run() uses the map to cancel those still open when the loop ends.
  open_dialogs[GTK_NATIVE_DIALOG(dialog)] =
      OpenDialog{[done = std::move(done)](std::optional<std::vector<ChosenLocation>> chosen) {
        done(local_paths_of(std::move(chosen)));
      }};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Impl::show_save_dialog(const std::string& window, const SaveDialogOptions& options,
                            std::function<void(std::optional<std::filesystem::path>)> done) {
  show_save_dialog_for_location(window, options, [done = std::move(done)](std::optional<ChosenLocation> chosen) {
    // A page gets no separate word for a location that is no local file; it sees the same empty
    // answer as after a cancel.
    if (!chosen || !*chosen) return done(std::nullopt);
    done(std::move(**chosen));
  });
}

void Impl::show_save_dialog_for_location(const std::string& window, const SaveDialogOptions& options,
                                         std::function<void(std::optional<ChosenLocation>)> done) {
  const std::string title = options.title.value_or("Save File");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent_of(*this, window),
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, options.filters);
  apply_default_path(chooser, options.default_path, true);
  // These come after the default path on purpose: an explicit folder or file name replaces what
  // apply_default_path() has set.
  if (options.folder) gtk_file_chooser_set_current_folder(chooser, options.folder->c_str());
  if (options.file_name) gtk_file_chooser_set_current_name(chooser, options.file_name->c_str());
  open_dialogs[GTK_NATIVE_DIALOG(dialog)] =
      OpenDialog{[done = std::move(done)](std::optional<std::vector<ChosenLocation>> chosen) {
        // A save dialog picks one location, so the first entry is the whole choice.
        if (!chosen || chosen->empty()) return done(std::nullopt);
        done(std::move(chosen->front()));
      }};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Does its work for the first window and returns at once for later ones. If the data directory
// cannot be found, context stays null and the next window tries again.
std::expected<void, std::string> Impl::ensure_web_context() {
  if (context != nullptr) return {};
  auto base = xdg_data_dir(identifier);
  if (!base) return std::unexpected(base.error());
  const std::filesystem::path profile = *base / kProfileFolder;
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", profile.c_str(), "base-cache-directory",
                                      (profile / "Cache").c_str(), nullptr);
  // The context takes its own reference to the manager, so ours is released right after.
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The model with the least caching. Pages come from the table in the program, so a cache of them
  // would mostly hold second copies.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kPageScheme);
  // The handler keeps this object as its data, and it must be registered before a view loads its
  // first page address.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_scheme_request, this, nullptr);
  // Secure and CORS-enabled: the page's origin gets local storage and module scripts.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return {};
}

// Builds the view and its window, records them, then starts the load. It must run on the main
// thread. The checks that can fail come first, so an error leaves no half-built window behind.
std::expected<void, std::string> Impl::create_window_here(const WindowConfig& config) {
  if (find_window(config.label) != nullptr) {
    return std::unexpected("a window with label `" + config.label + "` already exists");
  }
  if (auto ready = ensure_web_context(); !ready) return ready;

  auto owned = std::make_unique<ShellWindow>();
  // The plain pointer goes to the signal handlers. It stays right when the unique_ptr moves into
  // the map, because the struct itself does not move.
  ShellWindow* window = owned.get();
  window->impl = this;
  window->label = config.label;

  window->content = webkit_user_content_manager_new();
  const std::string pattern = std::string(kPageOrigin) + "/*";
  // The bridge script is injected into the top frame of pages from our own origin. It runs at
  // document start, so the bridge is there before the page's own scripts look for it.
  const gchar* const allow[] = {pattern.c_str(), nullptr};
  const std::string script(page_bridge_script());
  WebKitUserScript* bridge_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(window->content, bridge_script);
  webkit_user_script_unref(bridge_script);
  // Connected before the handler is registered, so that no early message is lost.
  g_signal_connect(window->content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), window);
  webkit_user_content_manager_register_script_message_handler(window->content, kMessageHandler);
  if (bridge_bench) {
    g_signal_connect(window->content, (std::string("script-message-received::") + kBridgeBenchEchoHandler).c_str(),
                     G_CALLBACK(on_bench_echo), window);
    webkit_user_content_manager_register_script_message_handler(window->content, kBridgeBenchEchoHandler);
    g_signal_connect(window->content, (std::string("script-message-received::") + kBridgeBenchResultHandler).c_str(),
                     G_CALLBACK(on_bench_result), window);
    webkit_user_content_manager_register_script_message_handler(window->content, kBridgeBenchResultHandler);
  }

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "javascript-can-access-clipboard", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "allow-modal-dialogs", FALSE,
      "enable-write-console-messages-to-stdout", trace.enabled() ? TRUE : FALSE, nullptr);
  // The context and the content manager can be given just at construction, hence g_object_new with
  // properties.
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              window->content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window);
  g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window);
  g_signal_connect(window->view, "notify::uri", G_CALLBACK(on_uri_changed), window);
  g_signal_connect(window->view, "load-failed", G_CALLBACK(on_load_failed), window);
  g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window);
  g_signal_connect(window->view, "permission-request", G_CALLBACK(on_permission_request), window);

  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  gtk_window_set_title(gtk_window, config.title.c_str());
  // Both sizes must be positive: a width of 1200 with a height of 0 leaves the size to GTK. The
  // minimum below follows the same rule.
  if (config.width > 0 && config.height > 0) gtk_window_set_default_size(gtk_window, config.width, config.height);
  if (config.min_width > 0 && config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete_event), window);
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroy), window);

  // Recorded before the load starts, because loading sets off signals, and remember_address() and
  // queued replies find a window through these maps.
  windows.emplace(config.label, std::move(owned));
  {
    std::lock_guard lock(labels_mutex);
    labels.emplace(config.label, std::string());
  }
  webkit_web_view_load_uri(window->view, page_url(config.url).c_str());
  remember_address(*window);
  gtk_widget_show_all(window->window);
  trace.line("window-created " + config.label);
  return {};
}

// Undoes create_window_here() from the window's "destroy" signal: handlers first, then the
// records, then the report to the back end. The reference passed in is dead once the map entry has
// been extracted and freed.
void Impl::window_destroyed(ShellWindow& window) {
  // Copied because the label is still needed after the struct holding it has left the map.
  const std::string label = window.label;
  // The handlers carry a pointer to the struct that is about to be freed. A late signal from the
  // view or the content manager would otherwise use freed memory.
  g_signal_handlers_disconnect_by_data(window.view, &window);
  g_signal_handlers_disconnect_by_data(window.content, &window);
  g_signal_handlers_disconnect_by_data(window.window, &window);
  webkit_user_content_manager_unregister_script_message_handler(window.content, kMessageHandler);
  if (bridge_bench) {
    webkit_user_content_manager_unregister_script_message_handler(window.content, kBridgeBenchEchoHandler);
    webkit_user_content_manager_unregister_script_message_handler(window.content, kBridgeBenchResultHandler);
  }
  g_object_unref(window.content);
  bridge.forget_window(label);
  {
    std::lock_guard lock(labels_mutex);
    labels.erase(label);
  }
  auto node = windows.extract(label);  // frees the ShellWindow at the end of this scope

  trace.line("run-event window-destroyed " + label);
  if (callbacks.on_run_event) callbacks.on_run_event(RunEvent{RunEventKind::WindowDestroyed, label});
  // Tested after the callback, which may have opened another window; the program then goes on.
  if (windows.empty()) request_exit();
}

void Impl::request_exit() {
  if (exiting) return;
  // Set before anything else. Destroying the last window below leads through window_destroyed()
  // back to this method, which then returns at the test above.
  exiting = true;
  trace.line("run-event exit-requested");
  if (callbacks.on_run_event) callbacks.on_run_event(RunEvent{RunEventKind::ExitRequested, {}});
  // Whatever windows remain are closed, each reporting its destruction.
  std::vector<GtkWidget*> remaining;
  // Collected first because each destroy removes its entry from the map, which would break a loop
  // over the map itself. Destroying a widget sends no "delete-event", so pages are not asked
  // again.
  for (const auto& [label, window] : windows) remaining.push_back(window->window);
  for (GtkWidget* widget : remaining) gtk_widget_destroy(widget);
  gtk_main_quit();
}

GtkShell::GtkShell(std::string identifier, const AssetTable& assets)
    : impl_(std::make_unique<Impl>(*this, std::move(identifier), assets)) {}

// Defined here because destroying the unique_ptr needs the full type of Impl.
GtkShell::~GtkShell() = default;

std::expected<std::filesystem::path, std::string> GtkShell::app_data_dir() { return xdg_data_dir(impl_->identifier); }

// The same folder as app_data_dir(): both kinds of data share one XDG location here.
std::expected<std::filesystem::path, std::string> GtkShell::app_local_data_dir() {
  return xdg_data_dir(impl_->identifier);
}

std::expected<std::filesystem::path, std::string> GtkShell::resource_dir() { return default_resource_dir(); }

std::expected<void, std::string> GtkShell::create_window(const WindowConfig& config) {
  // On the loop's own thread the window is built directly. Queueing it and waiting would block the
  // thread that has to empty the queue.
  if (impl_->on_main_thread()) return impl_->create_window_here(config);
  auto created = impl_->call_on_main<std::expected<void, std::string>>(
      [this, config] { return impl_->create_window_here(config); });
  if (!created) return std::unexpected(std::string("the window system is not running"));
  return *created;
}

// Answered from the label table under its lock, so it can be called from any thread and does not
// wait for the loop.
bool GtkShell::has_window(std::string_view label) {
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->labels.contains(label);
}

std::expected<std::string, std::string> GtkShell::window_url(std::string_view label) {
  std::lock_guard lock(impl_->labels_mutex);
  const auto it = impl_->labels.find(label);
  if (it == impl_->labels.end()) return std::unexpected(window_not_found(label));
  // Empty while the web view has not yet reported an address.
  return it->second;
}

const std::string& GtkShell::identifier() const { return impl_->identifier; }

// Name and payload are copied into the work, so the caller's values may go away at once. Without a
// running loop the event is dropped, and the caller is not told.
void GtkShell::emit(std::string_view event, const ordered_json& payload) {
  impl_->post([impl = impl_.get(), event = std::string(event), payload] { impl->bridge.emit(event, payload); });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, const ordered_json& payload) {
  impl_->post([impl = impl_.get(), label = std::string(label), event = std::string(event), payload] {
    impl->bridge.emit_to(label, event, payload);
  });
}

bool GtkShell::send_channel(std::string_view window, std::uint64_t channel_id, const ordered_json& message) {
  {
    // A destroyed window's label is gone at once (its widgets go later, on the main
    // thread): a message for it is refused here rather than dropped silently there.
    std::lock_guard lock(impl_->labels_mutex);
    if (!impl_->labels.contains(window)) return false;
  }
  std::string script = page_call("__channel", {std::to_string(channel_id), ascii_json(message)});
  // True means queued, not delivered: the window may close before the work runs, and the message
  // is then dropped. The script is built before this on the caller's thread, which keeps that work
  // off the loop.
  return impl_->post([impl = impl_.get(), label = std::string(window), script = std::move(script)] {
    if (ShellWindow* target = impl->find_window(label)) impl->run_script(*target, script);
  });
}

// Shows a dialog on the main thread and waits for the user's choice. Meant for task
// threads; called on the loop's own thread it waits in a nested loop.
template <class Choice, class Show>
Choice GtkShell::Impl::ask(Show show) {
  // Shared so that the closure can be copied into a std::function.
  auto promise = std::make_shared<std::promise<Choice>>();
  auto future = promise->get_future();
  auto present = [this, show = std::move(show), promise] {
    show(*this, [promise](Choice chosen) { promise->set_value(std::move(chosen)); });
  };
  // Waiting on the future here would freeze the loop that has to show the dialog. Each
  // gtk_main_iteration() blocks until there is an event to handle, so the loop below does not
  // spin.
  if (on_main_thread()) {
    present();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gtk_main_iteration();
    return future.get();
  }
  // Without a running loop the default value is returned, an empty optional in both uses below,
  // which reads as a cancelled dialog.
  if (!post(std::move(present))) return Choice();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return Choice();  // the loop ended before the dialog was shown
  }
}

std::optional<std::vector<std::filesystem::path>> GtkShell::dialog_open(const OpenDialogOptions& options) {
  using Choice = std::optional<std::vector<std::filesystem::path>>;
  return impl_->ask<Choice>([options](Impl& impl, std::function<void(Choice)> done) {
    impl.show_open_dialog("main", options, std::move(done));
  });
}

// Tells three outcomes apart: empty for a cancel, a path for a local file, and an error entry for
// a location that is not local.
std::optional<ChosenLocation> GtkShell::dialog_save(const SaveDialogOptions& options) {
  using Choice = std::optional<ChosenLocation>;
  return impl_->ask<Choice>([options](Impl& impl, std::function<void(Choice)> done) {
    impl.show_save_dialog_for_location("main", options, std::move(done));
  });
}

namespace {

// Runs once from inside the loop, on the main thread, so the callback can create windows directly.
// On failure the loop ends with status 1 and set_up stays false, which also keeps run() from
// reporting the exit event.
gboolean run_setup(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->callbacks.setup) {
    auto setup = impl->callbacks.setup();
    if (!setup) {
      std::cerr << "Failed to setup app: error encountered during setup hook: " << setup.error() << std::endl;
      impl->status = 1;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
  }
  impl->set_up = true;
  // A set-up that opened no window leaves nothing to run.
  if (impl->windows.empty()) impl->request_exit();
  return G_SOURCE_REMOVE;
}

// GLib calls this from the loop and not in signal context, so using GTK here is allowed. The
// source stays for repeated signals, which request_exit() ignores, and is removed by run().
gboolean on_exit_signal(gpointer data) {
  static_cast<Impl*>(data)->request_exit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Blocks until the program is done and returns its exit status. The thread that calls it becomes
// the main thread. The bridge and the benchmark are set up before the loop, as windows read both
// when they are created.
int GtkShell::run(ShellCallbacks callbacks) {
  Impl& impl = *impl_;
  impl.callbacks = std::move(callbacks);
  impl.bridge.set_invoke_handler(impl.callbacks.on_invoke);
  impl.bridge.set_opener(opener());
  g_set_prgname(impl.identifier.c_str());
  // Off unless asked for; a value that is not a count leaves it off and says why.
  if (auto count = bridge_bench_count(std::getenv("TARVEND_BRIDGE_BENCH")); count) {
    impl.bridge_bench = *count;
  } else {
    std::cerr << count.error() << "; the bridge benchmark stays off" << std::endl;
  }
  // Unlike gtk_init(), this returns on failure, so a missing display ends in a message and status
  // 1. The loop has not been marked as running yet, so there is nothing to undo.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "failed to build Tarvend: cannot open the display" << std::endl;
    return 1;
  }
  // GTK adopts the user's locale; numbers in the back end stay in the C locale.
  std::setlocale(LC_NUMERIC, "C");
  // Set before work is accepted, so create_window() and ask() can tell this thread from others
  // once the loop runs.
  impl.main_thread = std::this_thread::get_id();
  {
    std::lock_guard lock(impl.queue_mutex);
    impl.loop_running = true;
  }
  const guint signal_sources[] = {g_unix_signal_add(SIGINT, on_exit_signal, &impl),
                                  g_unix_signal_add(SIGTERM, on_exit_signal, &impl),
                                  g_unix_signal_add(SIGHUP, on_exit_signal, &impl)};
  // Queued now and run when gtk_main() starts, which puts the whole setup inside the loop.
  g_idle_add(run_setup, &impl);

  gtk_main();

  for (guint source : signal_sources) g_source_remove(source);
  {
    // Refusing new work and dropping the old happen under one lock, so nothing stays in the queue
    // with no loop to run it.
    std::lock_guard lock(impl.queue_mutex);
    impl.loop_running = false;
    impl.queue.clear();
  }
  // Dialogs still open are answered as cancelled so no task waits for them.
  while (!impl.open_dialogs.empty()) impl.finish_dialog(impl.open_dialogs.begin()->first, std::nullopt);
  if (impl.set_up) {
    impl.trace.line("run-event exit");
    if (impl.callbacks.on_run_event) impl.callbacks.on_run_event(RunEvent{RunEventKind::Exit, {}});
  }
  {
    std::lock_guard lock(impl.background_mutex);
    // Comes after the loop is marked as stopped and the dialogs are answered, so a job waiting for
    // a choice can finish. This blocks until each job has returned.
    impl.background.clear();  // joins
  }
  // Released once the jobs have ended. The scheme handler registered on the context points at this
  // Impl, so the context should not outlive it.
  if (impl.context != nullptr) {
    g_object_unref(impl.context);
    impl.context = nullptr;
  }
  return impl.status;
}

}  // namespace tarvend::platform
