#pragma once
// The user's folders under the names the application uses: APPDATA, LOCALAPPDATA and USERPROFILE
// are the variables when set, else $XDG_CONFIG_HOME (~/.config), $XDG_DATA_HOME (~/.local/share)
// and $HOME.

#include <optional>
#include <string>

namespace korvane {

// None when neither the variable nor the folder it falls back to can be found.
std::optional<std::string> knownFolder(const std::string& variable);

}  // namespace korvane
