#pragma once
#include <string>

namespace korvane::platform {

// Absolute path of the running program (from /proc/self/exe); empty when it cannot be read.
std::string currentExecutablePath();

}  // namespace korvane::platform

// The programs still call these by their plain names; the names leave the global namespace once
// the programs' own code is in namespaces.
using korvane::platform::currentExecutablePath;
