/*
 * Reads window properties and sends input or window manager requests over one Xlib connection,
 * separate from GTK's. Property readers share cardinal(), and findWindow() walks the window tree
 * from the root. Requests to the window manager go through sendToRoot(), while keys, moves and
 * clicks go through XTEST. Windows can vanish during a search, so such reads run under
 * IgnoredErrors.
 */
#include "x11_tools.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>

namespace korvane::testing {
namespace {

Display* display() {
  // Opened on the first call and kept for the whole process. A failed open is kept too, so DISPLAY
  // must be set before any helper here is used.
  static Display* d = XOpenDisplay(nullptr);
  return d;
}

}  // namespace

bool askedForNoDecorations(unsigned long xid) {
  Display* d = display();
  if (d == nullptr) return false;
  // With True the atom is only looked up: None means that nobody has named it yet, so no window
  // can carry the property.
  Atom hints = XInternAtom(d, "_MOTIF_WM_HINTS", True);
  if (hints == None) return false;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool result = false;
  if (XGetWindowProperty(d, xid, hints, 0, 5, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && count >= 3) {
    // Xlib hands 32-bit property items over as longs, so v is indexed by item: v[0] holds the
    // flags, v[2] the decorations. Flags 2 with decorations 0 gives true, flags 2 with decorations
    // 1 gives false.
    auto* v = reinterpret_cast<long*>(data);
    result = (v[0] & 2) != 0 && v[2] == 0;  // the decorations field is given, and empty
  }
  if (data != nullptr) XFree(data);
  return result;
}

bool windowMapped(unsigned long xid) {
  Display* d = display();
  if (d == nullptr || xid == 0) return false;
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, xid, &a) == 0) return false;
  // A mapped window inside an unmapped parent is IsUnviewable and counts as mapped here.
  return a.map_state != IsUnmapped;
}

namespace {

Atom traySelection(Display* d) {
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  return XInternAtom(d, name.c_str(), False);
}

}  // namespace

namespace {

// Reads the first 32-bit item of a property of any type, since callers also use it for WM_STATE
// and for a window id. `out` is left alone when the result is false.
bool cardinal(Display* d, Window w, const char* name, long& out) {
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return false;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(d, w, atom, 0, 1, False, AnyPropertyType, &type, &format, &count,
                                  &after, &data) == Success &&
               data != nullptr && count >= 1 && format == 32;
  if (found) out = *reinterpret_cast<long*>(data);
  if (data != nullptr) XFree(data);
  return found;
}

// Depth first, a window before its children, because a window manager may put the application's
// window inside a frame of its own. Process id and title must both match; the search stops at the
// first hit and answers 0 without one.
unsigned long searchTree(Display* d, Window w, long pid, const std::string& title) {
  long p = 0;
  char* name = nullptr;
  if (cardinal(d, w, "_NET_WM_PID", p) && p == pid && XFetchName(d, w, &name) != 0) {
    bool match = name != nullptr && title == name;
    XFree(name);
    if (match) return w;
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  unsigned long found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n && found == 0; ++i)
      found = searchTree(d, children[i], pid, title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

void sendToRoot(Display* d, unsigned long xid, const char* message, long data0, long data1) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = xid;
  e.xclient.message_type = XInternAtom(d, message, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = data0;
  e.xclient.data.l[1] = data1;
  // The event goes to the root with the substructure masks, which is where a window manager
  // listens; the window meant is named inside the event.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

}  // namespace

// Windows of other programs come and go while the tree is read: an error about a window that
// is gone is no failure of the test.
class IgnoredErrors {
 public:
  explicit IgnoredErrors(Display* d)
      : d_(d), old_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~IgnoredErrors() {
    // Errors arrive later than the requests that cause them. XSync collects those still under way
    // while they are ignored; otherwise the old handler would get them, and Xlib's default one
    // ends the program.
    XSync(d_, False);
    XSetErrorHandler(old_);
  }

 private:
  Display* d_;
  XErrorHandler old_;
};

unsigned long findWindow(long pid, const std::string& title) {
  Display* d = display();
  if (d == nullptr) return 0;
  IgnoredErrors ignored(d);
  XSync(d, False);
  return searchTree(d, DefaultRootWindow(d), pid, title);
}

int wmState(unsigned long xid) {
  Display* d = display();
  if (d == nullptr) return 0;
  IgnoredErrors ignored(d);
  long state = 0;
  if (!cardinal(d, xid, "WM_STATE", state)) return 0;
  return static_cast<int>(state);
}

bool windowManagerRunning() {
  Display* d = display();
  long check = 0;
  return d != nullptr && cardinal(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", check) &&
         check != 0;
}

void requestClose(unsigned long xid) {
  // The two messages order their data differently: close takes the time first and then the source,
  // activate the source first. The source 2 stands for a pager or window list.
  sendToRoot(display(), xid, "_NET_CLOSE_WINDOW", CurrentTime, 2);
}

void requestActivate(unsigned long xid) {
  sendToRoot(display(), xid, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
}

SystemTraySelection::SystemTraySelection() {
  Display* d = display();
  if (d == nullptr) return;
  // A selection needs a window as its owner; this one is never mapped, so nothing shows.
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, traySelection(d), window_, CurrentTime);
  // Waits until the server has handled the request, so that another connection asking for the
  // tray's owner right afterwards finds it.
  XSync(d, False);
}

SystemTraySelection::~SystemTraySelection() {
  Display* d = display();
  if (d == nullptr || window_ == 0) return;
  XSetSelectionOwner(d, traySelection(d), None, CurrentTime);
  XDestroyWindow(d, window_);
  XSync(d, False);
}

void fakeKey(const std::string& keysym, bool press) {
  Display* d = display();
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
  // Press and release are separate calls, so a test can hold Control_L while it taps another key.
  // The last argument is a delay in milliseconds, and CurrentTime is 0, so there is none.
  XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime);
  XFlush(d);
}

void fakeMove(int x, int y) {
  Display* d = display();
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
}

void fakeClick(int x, int y) {
  Display* d = display();
  // The pointer moves first because a button event has no position of its own; -1 means the screen
  // the pointer is on.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

}  // namespace korvane::testing
