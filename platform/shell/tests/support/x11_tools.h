#pragma once
// Driving and reading the X server from tests: XTEST keys and clicks, window properties.

#include <string>

namespace korvane::testing {

// Whether the X window asks the window manager for no decorations (_MOTIF_WM_HINTS).
bool askedForNoDecorations(unsigned long xid);

// Whether the X window is mapped (shown; a hidden window is unmapped).
bool windowMapped(unsigned long xid);

// The top-level window of process `pid` titled `title` (0 when none).
unsigned long findWindow(long pid, const std::string& title);
// The window manager's state of a window: 1 normal, 3 iconic (minimised), 0 withdrawn (hidden,
// or no window manager).
int wmState(unsigned long xid);
// Whether a window manager runs (it names itself on the root window).
bool windowManagerRunning();
// What a window list does: ask the window manager to close, or to activate, a window.
void requestClose(unsigned long xid);
void requestActivate(unsigned long xid);

// While it lives, the display has an X11 system tray: the test owns the tray's selection (no icon
// is shown; a hidden window can then come back through "the tray").
class SystemTraySelection {
 public:
  SystemTraySelection();
  ~SystemTraySelection();
  SystemTraySelection(const SystemTraySelection&) = delete;
  SystemTraySelection& operator=(const SystemTraySelection&) = delete;

 private:
  unsigned long window_ = 0;
};

// Keys by name ("Control_L", "Alt_L", "p") pressed (true) or released (false) through XTEST.
void fakeKey(const std::string& keysym, bool press);
// A primary-button click at a screen position through XTEST.
void fakeClick(int x, int y);
// The pointer moved to a screen position through XTEST (a hover, without a click).
void fakeMove(int x, int y);

}  // namespace korvane::testing
