#pragma once
// The application's configuration as the executable carries it: who the application is, its
// main window, its icon, and which windows' pages may use the bridge.

#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace korvane {

struct AppContext {
  std::string productName;
  std::string version;
  std::string identifier;
  shell::WindowOptions mainWindow;
  int minWidth = 0;
  int minHeight = 0;
  double background[4] = {0, 0, 0, 1};  // RGBA 0..1
  std::string iconPng;
  std::vector<std::string> bridgeWindows;
  std::vector<std::string> bridgeGrants;
};

// Reads the built-in configuration; throws std::runtime_error with the reason when it is unusable.
AppContext build_context();
// The same from a configuration text and an icon (tests).
AppContext contextFrom(const std::string& configJson, const std::string& iconPng);

}  // namespace korvane
