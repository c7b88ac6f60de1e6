// The script put into every page of ours before the page's own scripts run. It is
// the page's only way to the back end:
//
//   __TARVEND__.invoke(cmd, args)        -> Promise of the reply (rejects with the error value)
//   new __TARVEND__.Channel(onmessage)   -> passed in args, it travels as "channel:N"
//   __TARVEND__.listen(event, handler)   -> Promise of an unlisten function
//   __TARVEND__.emit(event, payload), __TARVEND__.emitTo(label, event, payload)
//
// Requests go out as JSON text through the "tarvend" script message handler; the
// shell answers by calling __reply, __channel and __event.
#include <charconv>
#include <string>
#include <string_view>

#include "platform/page_bridge.hpp"

namespace tarvend::platform {

// The script does nothing when __TARVEND__ is already there or the page has no "tarvend" message
// handler, so a second run leaves pending requests and listeners alone. invoke turns the request
// into text first, so a value JSON cannot hold rejects without leaving a pending entry; it then
// stores the promise under its id before posting, so that __reply can find it. __reply removes the
// entry before settling it, which makes a second answer to the same id, or one to an unknown id, a
// no-op.
std::string_view page_bridge_script() {
  // listen stores the handler before it asks the back end, so an event that comes ahead of the
  // reply is not lost, and takes it out again if the request fails. __event walks a copy of the
  // handlers, so one may unlisten while it runs, and a handler that throws is reported without
  // stopping the rest. The first channel number is a random block times a million plus one: a draw
  // of 4294967295 leaves 967295 and gives 967295000001, still an exact JavaScript integer. A
  // channel stays in the map until its close() is called.
  static constexpr std::string_view kScript = R"JS(
(() => {
  "use strict";
  if (window.__TARVEND__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.tarvend;
  if (!port) return;
  const post = port.postMessage.bind(port);

  const pending = new Map();
  let nextRequest = 1;

  function invoke(cmd, args) {
    if (typeof cmd !== "string") {
      return Promise.reject("invalid request: cmd must be a command name");
    }
    const id = nextRequest++;
    let text;
    try {
      text = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        post(text);
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  const channels = new Map();
  // Channel numbers start at a random point, so a late message meant for an
  // earlier load of the page never reaches a channel of this one.
  let nextChannel = (crypto.getRandomValues(new Uint32Array(1))[0] % 1000000) * 1000000 + 1;

  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = nextChannel++;
      this.onmessage = onmessage;
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    close() {
      channels.delete(this.#id);
    }
    toJSON() {
      return "channel:" + this.#id;
    }
  }

  const listeners = new Map();
  let nextListener = 1;

  async function listen(event, handler) {
    if (typeof handler !== "function") throw "listen needs a handler function";
    const id = nextListener++;
    let forEvent = listeners.get(event);
    if (!forEvent) listeners.set(event, (forEvent = new Map()));
    forEvent.set(id, handler);
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (error) {
      forEvent.delete(id);
      throw error;
    }
    return () => unlisten(event, id);
  }

  function unlisten(event, id) {
    const forEvent = listeners.get(event);
    if (forEvent) {
      forEvent.delete(id);
      if (forEvent.size === 0) listeners.delete(event);
    }
    return invoke("plugin:event|unlisten", { event, eventId: id });
  }

  const emit = (event, payload) => invoke("plugin:event|emit", { event, payload });
  const emitTo = (target, event, payload) => invoke("plugin:event|emit_to", { target, event, payload });

  function report(error) {
    console.error(error);
  }

  function __reply(id, ok, value) {
    const request = pending.get(id);
    if (!request) return;
    pending.delete(id);
    (ok ? request.resolve : request.reject)(value);
  }

  function __channel(id, message) {
    const channel = channels.get(id);
    if (!channel || typeof channel.onmessage !== "function") return;
    try {
      channel.onmessage(message);
    } catch (error) {
      report(error);
    }
  }

  function __event(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const handler of [...forEvent.values()]) {
      try {
        handler({ event, payload });
      } catch (error) {
        report(error);
      }
    }
  }

  Object.defineProperty(window, "__TARVEND__", {
    value: Object.freeze({ invoke, Channel, listen, emit, emitTo, __reply, __channel, __event }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";
  // The view points at a static constant, so it stays valid after the return and callers need no
  // copy.
  return kScript;
}

// Needs a count of at least 1, as bridge_bench_count ensures: with 0 there would be no batches and
// no times to take a median of. The page must already have run page_bridge_script, since the timed
// calls go through __TARVEND__.invoke.
std::string bridge_bench_script(unsigned count) {
  // Calls run one after another, each awaited before the next, and one untimed call of each kind
  // goes first. The remainder is spread over the first batches: a count of 50 makes 20 batches,
  // ten of 3 calls and ten of 2. A count below 20 gives batches of one call. With 20 batches the
  // median is the mean of the 10th and 11th sorted times.
  static constexpr std::string_view kScript = R"JS(
(async () => {
  "use strict";
  const count = __COUNT__;
  const handlers = window.webkit.messageHandlers;
  const finish = (result) => handlers.tarvendBenchResult.postMessage(JSON.stringify(result));
  try {
    const waiting = new Map();
    let nextEcho = 1;
    Object.defineProperty(window, "__TARVEND_BENCH__", {
      value: Object.freeze({
        echoed(text) {
          const resolve = waiting.get(text);
          if (resolve) {
            waiting.delete(text);
            resolve();
          }
        },
      }),
    });
    const echo = () =>
      new Promise((resolve) => {
        const text = String(nextEcho++);
        waiting.set(text, resolve);
        handlers.tarvendBenchEcho.postMessage(text);
      });
    const invoke = () => window.__TARVEND__.invoke("app_health", {});
    // Let the page's own start-up requests pass first.
    await new Promise((resolve) => setTimeout(resolve, 500));
    await invoke();
    await echo();
    // Batches keep the clock's coarse resolution out of the per-call times.
    const batches = Math.min(20, count);
    const invokeTimes = [];
    const echoTimes = [];
    for (let b = 0; b < batches; b++) {
      const size = Math.floor(count / batches) + (b < count % batches ? 1 : 0);
      let start = performance.now();
      for (let i = 0; i < size; i++) await invoke();
      invokeTimes.push((performance.now() - start) / size);
      start = performance.now();
      for (let i = 0; i < size; i++) await echo();
      echoTimes.push((performance.now() - start) / size);
    }
    const median = (values) => {
      const sorted = [...values].sort((a, b) => a - b);
      const middle = sorted.length >> 1;
      return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    };
    finish({ count, batches, invokeMs: median(invokeTimes), echoMs: median(echoTimes) });
  } catch (error) {
    finish({ error: String(error) });
  }
})();
)JS";
  std::string script(kScript);
  const std::string_view marker = "__COUNT__";
  // The marker stands in the script once, so replacing the first match is enough; a count of 50
  // yields "const count = 50;". If the marker were renamed in only one place, find would return
  // npos and replace would throw std::out_of_range.
  script.replace(script.find(marker), marker.size(), std::to_string(count));
  return script;
}

std::expected<std::optional<unsigned>, std::string> bridge_bench_count(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<unsigned>();
  const std::string_view text(value);
  unsigned count = 0;
  // from_chars takes digits only, without regard to the locale: leading spaces, "+" and "-" all
  // fail. A number too large for unsigned sets the error and leaves count at 0.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The end check catches trailing text: "20x" parses as 20 but stops at the "x". "0" and
  // "1000001" parse whole and are refused by the range, while "007" passes as 7.
  if (error != std::errc() || end != text.data() + text.size() || count == 0 || count > kBridgeBenchMaxCount) {
    return std::unexpected("TARVEND_BRIDGE_BENCH must be a whole number from 1 to " +
                           std::to_string(kBridgeBenchMaxCount) + ", not `" + std::string(text) + "`");
  }
  return std::optional<unsigned>(count);
}

}  // namespace tarvend::platform
