#include "app/backend/lib/app_context.h"

#include <stdexcept>

#include "app/backend/assets/embedded_assets.h"
#include "platform/base/json_text.h"

namespace korvane {
namespace {

// "#rrggbb" or "#rrggbbaa".
void readColour(const std::string& text, double out[4]) {
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') {
    throw std::runtime_error("bad colour " + text);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (1 + 2 * i >= text.size()) {
      out[i] = 1.0;
      break;
    }
    out[i] = std::stoi(text.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
  }
}

}  // namespace

AppContext contextFrom(const std::string& configJson, const std::string& iconPng) {
  AppContext c;
  try {
    Json config = readJson(configJson);
    c.productName = config.at("productName").get<std::string>();
    c.version = config.at("version").get<std::string>();
    c.identifier = config.at("identifier").get<std::string>();
    const Json& w = config.at("mainWindow");
    c.mainWindow.label = w.at("label").get<std::string>();
    c.mainWindow.content = shell::WindowOptions::Content::App;
    c.mainWindow.url = w.at("url").get<std::string>();
    c.mainWindow.title = w.at("title").get<std::string>();
    c.mainWindow.width = w.at("width").get<double>();
    c.mainWindow.height = w.at("height").get<double>();
    c.minWidth = w.at("minWidth").get<int>();
    c.minHeight = w.at("minHeight").get<int>();
    readColour(w.at("backgroundColor").get<std::string>(), c.background);
    c.mainWindow.decorations = w.at("decorations").get<bool>();
    c.mainWindow.resizable = w.at("resizable").get<bool>();
    c.mainWindow.visible = w.at("visible").get<bool>();
    c.mainWindow.focused = w.at("focused").get<bool>();
    c.mainWindow.transparent = w.at("transparent").get<bool>();
    c.mainWindow.alwaysOnTop = w.at("alwaysOnTop").get<bool>();
    c.mainWindow.skipTaskbar = w.at("skipTaskbar").get<bool>();
    c.mainWindow.shadow = w.at("shadow").get<bool>();
    const Json& grants = config.at("pagePermissions");
    c.bridgeWindows = grants.at("windows").get<std::vector<std::string>>();
    c.bridgeGrants = grants.at("grants").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("bad application configuration: ") + e.what());
  }
  if (iconPng.empty()) throw std::runtime_error("no application icon");
  c.iconPng = iconPng;
  return c;
}

AppContext build_context() {
  return contextFrom(std::string(assets::appConfigJson()), std::string(assets::defaultIconPng()));
}

}  // namespace korvane
