#pragma once
// The page-side bridge that the shell injects, before the page's own scripts, into the windows
// that may use the command channel.

#include <string>

namespace korvane::shell {

// The name of the script message channel between the bridge and the shell.
inline constexpr const char* kBridgeChannel = "korvane";
// The app event name under which the shell tells a page that its window was resized.
inline constexpr const char* kResizedEvent = "korvane://window-resized";

// The bridge script for a window with the given label.
std::string bridgeScript(const std::string& windowLabel);

// The script that hands one app event (a JSON payload) to the page's listeners.
std::string deliverEventScript(const std::string& event, const std::string& payloadJson);

}  // namespace korvane::shell
