#pragma once
#include <string>

namespace korvane::platform {

// Absolute path of the running program (from /proc/self/exe); empty when it cannot be read.
std::string currentExecutablePath();

}  // namespace korvane::platform
