#pragma once
// The Quick Tune card and the HUD windows, the process-wide HUD style and the HUD's layout and
// placement on its monitor.

#include <string>

#include "platform/base/outcome.h"
#include "platform/shell/shell.h"

namespace korvane {

struct HudLayout {
  std::string style;   // a copy of the HUD style text
  std::string layout;  // "card", "bar" or "corner"
  double width = 0;
  double height = 0;
};

// The HUD style's layout and size: "layout=bar" anywhere in the text gives the bar, else
// "layout=corner" the corner, else the card layout.
HudLayout hud_layout();
HudLayout hudLayoutFor(const std::string& style);

// The HUD's position in logical pixels on a monitor (physical position and size, scale factor).
struct Point {
  double x = 0;
  double y = 0;
};
Point hudPosition(const shell::Monitor& monitor, const std::string& layout, double width,
                  double height);

// The HUD address for a style text: http://127.0.0.1:47800/hud? followed by the text.
std::string hudUrl(const std::string& style);
// Keeps only ASCII letters, digits, "&" and "=".
std::string filterHudStyle(const std::string& query);

void place_hud_window(shell::Window& hud, const std::string& layout, double width, double height);
Outcome<bool> open_card_window(shell::App& app);  // true: nothing to say (success)
// true when the HUD was created, false when it existed and was closed.
Outcome<bool> toggle_hud_window(shell::App& app);
// Stores the filtered style; an open HUD takes its size, place and page at once.
Outcome<bool> set_hud_style(shell::App& app, const std::string& query);

// The stored style (tests).
std::string hudStyleForTest();
void resetHudStyleForTest();

}  // namespace korvane
