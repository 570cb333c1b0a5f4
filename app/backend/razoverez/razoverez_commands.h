#pragma once
// What the stream-tap commands answer, and the pause hot key's handler.

#include <memory>
#include <string>

#include "app/backend/razoverez/razoverez.h"
#include "platform/shell/shell.h"

namespace korvane {

inline constexpr const char* kPauseShortcut = "Ctrl+Alt+P";
inline constexpr const char* kPausedEvent = "razoverez-paused";

// The answer of razoverez_status: running, error and stats (null when none).
Json razoverezStatusJson(const RazoveRezStatus& status);

// The global shortcut's handler: a press of the pause shortcut toggles the mix's pause and, when
// the tap took it, tells every page the new state.
void on_pause_hotkey(shell::App& app, RazoveRez& tap, const std::string& shortcut, bool pressed);

}  // namespace korvane
