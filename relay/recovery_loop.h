#pragma once
#include "relay/options.h"

namespace korvane::relay {

// The stand-alone run with auto-recovery (and the device list for --list); exit code 0 or 1.
int runWithRecovery(const Options& options);

}  // namespace korvane::relay
