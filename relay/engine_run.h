#pragma once
// One engine run: picks the source and the output, opens both streams, builds the signal chain
// for the source format, starts the capture and render threads and watches them once a second
// until a stop request, a restart request, a device change, a lost device or too many dropouts
// ends the run.
#include <chrono>

#include "platform/audio/device_enumerator.h"
#include "relay/options.h"

namespace korvane::relay {

// What ended an engine run; the loops decide from it whether to wait, retry or stop.
enum RunCode : int {
  kRunStopped = 0,         // stopRequested was set
  kRunFatal = 1,           // a retry with the same settings cannot help
  kRunDevicesMissing = 2,  // a device is missing or could not be opened
  kRunDeviceLost = 3,      // a device was lost while streaming
  kRunRestart = 4,         // restart requested or devices changed
  kRunSafeMode = 5,        // too many dropouts: switch to Audio Safe Mode
};

// options is the run's own copy; safe: Audio Safe Mode; loopStart: when the calling loop began
// (the --seconds limit counts from it). Runs on the calling thread.
int runEngine(IMMDeviceEnumerator* enumerator, Options options, bool safe,
              std::chrono::steady_clock::time_point loopStart);

}  // namespace korvane::relay
