#include "app/backend/lib/card_hud.h"

#include <mutex>

#include "app/backend/overlay/overlay_live.h"

namespace korvane {
namespace {

std::mutex hudStyleMutex;
std::string hudStyle;  // guarded by hudStyleMutex

// The HUD address must be an absolute http address with a host; the filtered style always
// gives one, so this refuses only what cannot happen.
Outcome<void> checkUrl(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.compare(0, prefix.size(), prefix) != 0)
    return Outcome<void>::failure("relative URL without a base");
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '#' || static_cast<unsigned char>(c) >= 0x7f) {
      return Outcome<void>::failure("invalid character in the address");
    }
  }
  return Outcome<void>::success();
}

}  // namespace

std::string filterHudStyle(const std::string& query) {
  std::string kept;
  for (char c : query) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '&' ||
        c == '=') {
      kept += c;
    }
  }
  return kept;
}

HudLayout hudLayoutFor(const std::string& style) {
  if (style.find("layout=bar") != std::string::npos) return {style, "bar", 560, 56};
  if (style.find("layout=corner") != std::string::npos) return {style, "corner", 250, 120};
  return {style, "card", 300, 150};
}

HudLayout hud_layout() {
  std::string copy;
  {
    std::lock_guard<std::mutex> l(hudStyleMutex);
    copy = hudStyle;
  }
  return hudLayoutFor(copy);
}

std::string hudUrl(const std::string& style) {
  return "http://127.0.0.1:" + std::to_string(OVERLAY_PORT) + "/hud?" + style;
}

Point hudPosition(const shell::Monitor& monitor, const std::string& layout, double w, double h) {
  double scale = monitor.scale > 0 ? monitor.scale : 1.0;
  double X = monitor.x / scale, Y = monitor.y / scale;
  double W = monitor.width / scale, H = monitor.height / scale;
  if (layout == "corner") return {X + W - w - 16, Y + H - h - 64};
  if (layout == "bar") return {X + (W - w) / 2, Y + 8};
  return {X + W - w - 20, Y + 20};
}

void place_hud_window(shell::Window& hud, const std::string& layout, double width, double height) {
  std::optional<shell::Monitor> monitor = hud.currentMonitor();
  if (!monitor) return;
  Point p = hudPosition(*monitor, layout, width, height);
  hud.setPosition(p.x, p.y);  // a failure is dropped
}

Outcome<bool> open_card_window(shell::App& app) {
  if (auto card = app.window("card")) {
    card->show();
    if (Outcome<void> e = card->setFocus(); !e.ok()) return Outcome<bool>::failure(e.error());
    return Outcome<bool>::success(true);
  }
  shell::WindowOptions o;
  o.label = "card";
  o.content = shell::WindowOptions::Content::App;
  o.url = "index.html";
  o.title = "Korvane — Quick Tune";
  o.width = 380;
  o.height = 540;
  o.resizable = false;
  o.decorations = false;
  o.alwaysOnTop = true;
  o.skipTaskbar = false;
  o.shadow = true;
  o.transparent = false;
  o.focused = true;
  std::string error;
  if (!app.createWindow(o, error)) return Outcome<bool>::failure(error);
  return Outcome<bool>::success(true);
}

Outcome<bool> toggle_hud_window(shell::App& app) {
  if (auto hud = app.window("hud")) {
    if (Outcome<void> e = hud->close(); !e.ok()) return Outcome<bool>::failure(e.error());
    return Outcome<bool>::success(false);
  }
  HudLayout layout = hud_layout();
  std::string url = hudUrl(layout.style);
  if (Outcome<void> checked = checkUrl(url); !checked.ok())
    return Outcome<bool>::failure(checked.error());
  shell::WindowOptions o;
  o.label = "hud";
  o.content = shell::WindowOptions::Content::External;
  o.url = url;
  o.title = "Korvane HUD";
  o.width = layout.width;
  o.height = layout.height;
  o.resizable = false;
  o.decorations = false;
  o.alwaysOnTop = true;
  o.skipTaskbar = true;
  o.shadow = false;
  o.transparent = true;
  o.focused = false;
  std::string error;
  std::shared_ptr<shell::Window> hud = app.createWindow(o, error);
  if (!hud) return Outcome<bool>::failure(error);
  place_hud_window(*hud, layout.layout, layout.width, layout.height);
  if (Outcome<void> e = hud->setIgnoreCursorEvents(true); !e.ok())
    return Outcome<bool>::failure(e.error());
  return Outcome<bool>::success(true);
}

Outcome<bool> set_hud_style(shell::App& app, const std::string& query) {
  {
    std::lock_guard<std::mutex> l(hudStyleMutex);
    hudStyle = filterHudStyle(query);
  }
  std::shared_ptr<shell::Window> hud = app.window("hud");
  if (!hud) return Outcome<bool>::success(true);
  HudLayout layout = hud_layout();
  std::string url = hudUrl(layout.style);
  if (Outcome<void> checked = checkUrl(url); !checked.ok())
    return Outcome<bool>::failure(checked.error());
  hud->setInnerSize(layout.width, layout.height);  // a failure is dropped
  place_hud_window(*hud, layout.layout, layout.width, layout.height);
  if (Outcome<void> e = hud->navigate(url); !e.ok()) return Outcome<bool>::failure(e.error());
  return Outcome<bool>::success(true);
}

std::string hudStyleForTest() {
  std::lock_guard<std::mutex> l(hudStyleMutex);
  return hudStyle;
}

void resetHudStyleForTest() {
  std::lock_guard<std::mutex> l(hudStyleMutex);
  hudStyle.clear();
}

}  // namespace korvane
