// The shell's window interface, loaded when the page first needs it.
import { invoke } from "./backend.js";

export function currentWindow() {
  return {
    // Destroys this page's own window; the back end then releases its holds.
    destroy: () => invoke("plugin:window|destroy", {}),
  };
}
