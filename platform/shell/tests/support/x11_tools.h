#pragma once
// Driving and reading the X server from tests: XTEST keys and clicks, window properties.

#include <string>

namespace korvane::testing {

// Whether the X window asks the window manager for no decorations (_MOTIF_WM_HINTS).
bool askedForNoDecorations(unsigned long xid);

// Whether the X window is mapped (shown; a hidden window is unmapped).
bool windowMapped(unsigned long xid);

// Keys by name ("Control_L", "Alt_L", "p") pressed (true) or released (false) through XTEST.
void fakeKey(const std::string& keysym, bool press);
// A primary-button click at a screen position through XTEST.
void fakeClick(int x, int y);
// The pointer moved to a screen position through XTEST (a hover, without a click).
void fakeMove(int x, int y);

}  // namespace korvane::testing
