/*
 * Turns a shortcut text into an X11 key grab and reports its presses and releases to one handler.
 * open() parses the text and resolves the key on a display connection of its own, then grab()
 * takes the combination on the root window and adds a GLib watch on that connection's socket. From
 * then on onDisplayEvents drains the connection and drops repeats. The watch holds a plain pointer
 * to State, so release() must remove it before State goes or the display closes, an order the
 * destructor keeps.
 */
#include "platform/shell/x11_hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace korvane::shell {

struct X11HotKey::State {
  Display* display = nullptr;
  KeyCode keycode = 0;
  unsigned int modifiers = 0;
  // The masks that grab() asked for, kept so that release() ungrabs the same set.
  std::vector<unsigned int> variants;
  bool grabbed = false;
  // A press counts only while this is false, a release only while it is true.
  bool down = false;
  guint watch = 0;
  std::function<void(bool)> handler;
};

namespace {

// An Xlib error handler takes no user data, so the code comes back through this global.
int grabError = 0;
// Returning keeps the process alive; Xlib's default handler would exit on a refused grab.
int recordGrabError(Display*, XErrorEvent* e) {
  grabError = e->error_code;
  return 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The modifier bit that NumLock sets on this display.
unsigned int numLockMask(Display* display) {
  unsigned int mask = 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
  // Unused slots of the map hold 0, so a missing Num Lock (keycode 0) would match them. A key
  // found in row 4 gives 1u << 4 = 16.
  if (map != nullptr && numLock != 0) {
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[m * map->max_keypermod + k] == numLock) mask = 1u << m;
      }
    }
  }
  if (map != nullptr) XFreeModifiermap(map);
  return mask;
}

gboolean onDisplayEvents(GIOChannel*, GIOCondition, gpointer data) {
  auto* s = static_cast<X11HotKey::State*>(data);
  // Empties the whole queue: Xlib may already have read events off the socket, and the watch would
  // not fire again for those.
  while (XPending(s->display) > 0) {
    XEvent e;
    XNextEvent(s->display, &e);
    if (e.type != KeyPress && e.type != KeyRelease) continue;
    if (e.xkey.keycode != s->keycode) continue;
    if (e.type == KeyPress) {
      if (s->down) continue;  // auto-repeat
      s->down = true;
      if (s->handler) s->handler(true);
    } else {
      // Without detectable auto-repeat, a repeat shows as a release directly followed by a
      // press with the same time stamp: neither counts.
      if (XEventsQueued(s->display, QueuedAfterReading) > 0) {
        // Peeking leaves the next event queued, so an unrelated one is still handled by the loop.
        // XPeekEvent blocks on an empty queue, hence the check before it.
        XEvent next;
        XPeekEvent(s->display, &next);
        if (next.type == KeyPress && next.xkey.keycode == e.xkey.keycode &&
            next.xkey.time == e.xkey.time) {
          XNextEvent(s->display, &next);
          continue;
        }
      }
      if (!s->down) continue;
      s->down = false;
      if (s->handler) s->handler(false);
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

// "Ctrl+Alt+P" gives modifiers 4 | 8 = 12 and the key "P". Modifiers may come in any order or
// repeat, but a second key or an empty part, as in "Ctrl++", fails.
Outcome<std::shared_ptr<X11HotKey>> X11HotKey::open(const std::string& shortcut) {
  using Result = Outcome<std::shared_ptr<X11HotKey>>;
  unsigned int modifiers = 0;
  std::string key;
  std::stringstream parts(shortcut);
  std::string part;
  while (std::getline(parts, part, '+')) {
    std::string p = lower(part);
    if (p == "ctrl" || p == "control")
      modifiers |= ControlMask;
    else if (p == "alt")
      modifiers |= Mod1Mask;
    else if (p == "shift")
      modifiers |= ShiftMask;
    else if (p == "super" || p == "meta")
      modifiers |= Mod4Mask;
    else if (key.empty() && !p.empty())
      key = part;
    else
      return Result::failure("cannot read the shortcut " + shortcut);
  }
  if (key.empty()) return Result::failure("cannot read the shortcut " + shortcut);
  // Keysym names are case-sensitive: a single letter is lowered ("P" to "p"), while longer names
  // such as "Return" must be typed exactly.
  KeySym sym = XStringToKeysym(key.size() == 1 ? lower(key).c_str() : key.c_str());
  if (sym == NoSymbol) return Result::failure("unknown key " + key);

  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return Result::failure("no X display (DISPLAY is not set)");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return Result::failure(std::string("cannot open the X display ") + name);
  KeyCode code = XKeysymToKeycode(display, sym);
  if (code == 0) {
    XCloseDisplay(display);
    return Result::failure("the key " + key + " is not on this keyboard");
  }
  // From here the destructor closes the display; the failure path above has to do it by hand.
  std::shared_ptr<X11HotKey> hotKey(new X11HotKey);
  hotKey->shortcut_ = shortcut;
  hotKey->state_ = std::make_unique<State>();
  hotKey->state_->display = display;
  hotKey->state_->keycode = code;
  hotKey->state_->modifiers = modifiers;
  return Result::success(std::move(hotKey));
}

X11HotKey::~X11HotKey() {
  release();
  if (state_ && state_->display != nullptr) XCloseDisplay(state_->display);
}

Outcome<void> X11HotKey::grab(std::function<void(bool pressed)> handler) {
  State& s = *state_;
  if (s.grabbed) return Outcome<void>::failure("the shortcut is already registered");
  Display* d = s.display;
  ::Window root = DefaultRootWindow(d);
  unsigned int num = numLockMask(d);
  // A grab matches its modifiers exactly, so each lock state needs its own. Ctrl+Alt (12) with
  // NumLock on 16 gives 12, 14, 28 and 30.
  s.variants = {s.modifiers, s.modifiers | LockMask};
  if (num != 0) {
    s.variants.push_back(s.modifiers | num);
    s.variants.push_back(s.modifiers | num | LockMask);
  }
  // Errors of earlier requests are flushed out to the previous handler first.
  XSync(d, False);
  grabError = 0;
  XErrorHandler previous = XSetErrorHandler(recordGrabError);
  for (unsigned int m : s.variants)
    XGrabKey(d, s.keycode, m, root, True, GrabModeAsync, GrabModeAsync);
  // Grab requests are only queued; this waits for their errors while recordGrabError is still
  // installed.
  XSync(d, False);
  XSetErrorHandler(previous);
  if (grabError != 0) {
    // All or nothing: one refused variant gives back those that succeeded.
    for (unsigned int m : s.variants) XUngrabKey(d, s.keycode, m, root);
    XSync(d, False);
    return Outcome<void>::failure(shortcut_ + " is taken by another program");
  }
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  s.handler = std::move(handler);
  s.grabbed = true;
  GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(d));
  // The source keeps its own reference to the channel, so ours can be dropped.
  s.watch = g_io_add_watch(channel, G_IO_IN, onDisplayEvents, &s);
  g_io_channel_unref(channel);
  // Events that arrived while the grab was made.
  onDisplayEvents(nullptr, G_IO_IN, &s);
  return Outcome<void>::success();
}

void X11HotKey::release() {
  // Makes a second call harmless, such as the destructor's after an explicit release.
  if (!state_ || !state_->grabbed) return;
  State& s = *state_;
  if (s.watch != 0) g_source_remove(s.watch);
  s.watch = 0;
  ::Window root = DefaultRootWindow(s.display);
  for (unsigned int m : s.variants) XUngrabKey(s.display, s.keycode, m, root);
  XSync(s.display, False);
  s.grabbed = false;
}

}  // namespace korvane::shell
