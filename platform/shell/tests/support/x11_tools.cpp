#include "x11_tools.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace korvane::testing {
namespace {

Display* display() {
  static Display* d = XOpenDisplay(nullptr);
  return d;
}

}  // namespace

bool askedForNoDecorations(unsigned long xid) {
  Display* d = display();
  if (d == nullptr) return false;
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
    auto* v = reinterpret_cast<long*>(data);
    result = (v[0] & 2) != 0 && v[2] == 0;  // the decorations field is given, and empty
  }
  if (data != nullptr) XFree(data);
  return result;
}

bool windowMapped(unsigned long xid) {
  Display* d = display();
  if (d == nullptr || xid == 0) return false;
  XWindowAttributes a;
  if (XGetWindowAttributes(d, xid, &a) == 0) return false;
  return a.map_state != IsUnmapped;
}

void fakeKey(const std::string& keysym, bool press) {
  Display* d = display();
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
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
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

}  // namespace korvane::testing
