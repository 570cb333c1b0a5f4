/*
 * Finds a user folder by trying the named variable first, then the XDG variable or the home folder
 * that stands for it.
 */
#include "app/backend/lib/known_folders.h"

#include <cstdlib>

namespace korvane {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the next fallback applies.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> knownFolder(const std::string& variable) {
  if (auto v = env(variable.c_str())) return v;
  std::optional<std::string> home = env("HOME");
  if (variable == "APPDATA") {
    if (auto x = env("XDG_CONFIG_HOME")) return x;
    if (home) return *home + "/.config";
  } else if (variable == "LOCALAPPDATA") {
    if (auto x = env("XDG_DATA_HOME")) return x;
    if (home) return *home + "/.local/share";
  } else if (variable == "USERPROFILE") {
    return home;
  }
  // Also reached for a known name when HOME is unset.
  return std::nullopt;
}

}  // namespace korvane
