#pragma once
// The GTK stylesheet of the shell's own pop-ups (tooltips, the lists that selects open, menus) in
// the page's colours, made at configure time from the page's colour variables
// (app/styles/theme.css), so that they look like the page on every desktop theme.

namespace korvane {

extern const char* const POPUP_THEME_CSS;

}  // namespace korvane
