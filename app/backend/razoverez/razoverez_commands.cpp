#include "app/backend/razoverez/razoverez_commands.h"

namespace korvane {

Json razoverezStatusJson(const RazoveRezStatus& status) {
  Json out = Json::object();
  out["running"] = status.running;
  out["error"] = status.error;
  out["stats"] = status.stats ? *status.stats : Json(nullptr);
  return out;
}

void on_pause_hotkey(shell::App& app, RazoveRez& tap, const std::string& shortcut, bool pressed) {
  if (shortcut != kPauseShortcut || !pressed) return;
  int value = tap.paused() ? 0 : 1;
  if (!tap.control("pause", value).ok()) return;  // no tap held, or it did not take the line
  (void)app.emitAll(kPausedEvent, value == 1);
}

}  // namespace korvane
