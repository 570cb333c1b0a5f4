#pragma once
#include "relay/options.h"

namespace korvane::relay {

// Renders options.offlineIn to options.offlineOut through the signal chain; exit code 0 or 1.
int renderOffline(const Options& options);

}  // namespace korvane::relay
