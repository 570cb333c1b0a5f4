#pragma once
// The Live Tune page: one self-contained HTML document (overlay/live_tune.html), compiled into
// the program and served unchanged at /, /hud and /overlay.

#include <string_view>

namespace korvane {

extern const std::string_view LIVE_TUNE_HTML;

}  // namespace korvane
