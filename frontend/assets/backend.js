// The page's only way to the back end: the bridge the shell puts into the page.
//   invoke(cmd, args)      a registered command or an allowed shell service
//   new Channel(handler)   a per-call channel, passed inside args
//   listen(event, handler) resolves to an unlisten function
//   emit / emitTo          events to every listening page, or to one window's page
const bridge = window.__TARVEND__;

export const available = Boolean(bridge);

function missing() {
  return Promise.reject("the back end is not reachable from this page");
}

export const invoke = (cmd, args = {}) => (bridge ? bridge.invoke(cmd, args) : missing());
export const listen = (event, handler) => (bridge ? bridge.listen(event, handler) : missing());
export const emit = (event, payload) => (bridge ? bridge.emit(event, payload) : missing());
export const emitTo = (label, event, payload) => (bridge ? bridge.emitTo(label, event, payload) : missing());
export const Channel = bridge ? bridge.Channel : class {};

// A rejection is a text, or an error record ({code, message, ...}).
export function errorText(error) {
  if (error && typeof error === "object") return error.message || error.code || JSON.stringify(error);
  return String(error);
}
