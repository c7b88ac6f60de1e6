// Asks the top-level X window with the given title to close, the way a window
// manager does when the user clicks the close button: a WM_DELETE_WINDOW message.
//
//   close_window TITLE     exit 0 when the message was sent, 1 when no such window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The window's WM_NAME is compared whole and byte for byte, so a title in another encoding or with
// extra text does not match. Xlib allocates `property.value`, which is why it is copied out and
// then freed.
bool has_title(Display* display, Window window, const std::string& title) {
  XTextProperty property{};
  if (XGetWMName(display, window, &property) == 0 || property.value == nullptr) return false;
  const std::string name(reinterpret_cast<const char*>(property.value), property.nitems);
  XFree(property.value);
  return name == title;
}

// Depth first, a window before its children; `depth` is how many levels below `parent` may still
// be searched. 0 is no window's id, so it stands for nothing found.
Window find(Display* display, Window parent, const std::string& title, int depth) {
  if (has_title(display, parent, title)) return parent;
  if (depth == 0) return 0;
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = find(display, children[i], title, depth - 1);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 covers bad usage and a display that does not open, apart from 1 for no such window.
  if (argc != 2) {
    std::fprintf(stderr, "usage: close_window TITLE\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "close_window: cannot open the display\n");
    return 2;
  }
  // Three levels down, because a window manager may put the client's window inside frames of its
  // own.
  const Window window = find(display, DefaultRootWindow(display), argv[1], 3);
  if (window == 0) {
    std::fprintf(stderr, "close_window: no window titled %s\n", argv[1]);
    XCloseDisplay(display);
    return 1;
  }
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
