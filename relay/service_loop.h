#pragma once
#include <chrono>
#include <functional>

#include "platform/audio/device_enumerator.h"
#include "relay/options.h"

namespace korvane::relay {

// The background relay served on the pipe; exit code 0 or 1.
int runService(const Options& options);

// One engine run as the service loop calls it: (enumerator, the run's options, Audio Safe Mode,
// the loop's start time) -> run code.
using EngineRunner = std::function<int(IMMDeviceEnumerator*, const Options&, bool,
                                       std::chrono::steady_clock::time_point)>;

// runService with another engine run in place of the real one (tests drive the loop with it).
int runServiceWith(const Options& options, const EngineRunner& engine);

}  // namespace korvane::relay
