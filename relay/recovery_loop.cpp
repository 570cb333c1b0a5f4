/*
 * Repeats engine runs until a stop request, the --seconds limit or a fatal result ends the loop.
 * One device enumerator and one start time serve all the runs, and the live control block is
 * seeded once before the first, so a restart does not seed it again. The code from runEngine
 * decides between leaving the loop and a short wait before the next attempt. Ctrl+C and the time
 * limit both act through the shared stopRequested flag.
 */
#include "relay/recovery_loop.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "audio-common/console_ctrl.h"
#include "audio-common/endpoints.h"
#include "platform/audio/audio_backend.h"
#include "platform/audio/com_holder.h"
#include "platform/base/console.h"
#include "relay/device_list.h"
#include "relay/device_watcher.h"
#include "relay/engine_run.h"
#include "relay/error_report.h"
#include "relay/processor.h"
#include "relay/service_status.h"

namespace korvane::relay {

namespace {

// The default text also covers kRunDevicesMissing; stopped and fatal runs leave the loop before a
// reason is printed.
const char* restartReason(int code) {
  switch (code) {
    case kRunDeviceLost:
      return "audio device lost";
    case kRunRestart:
      return "audio devices changed";
    case kRunSafeMode:
      return "entering Audio Safe Mode";
    default:
      return "could not open the audio devices";
  }
}

}  // namespace

// COM must already be initialised on the calling thread, as relayMain does.
int runWithRecovery(const Options& options) {
  audio::Held<IMMDeviceEnumerator> enumerator;
  const HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                      IID_IMMDeviceEnumerator, enumerator.outVoid());
  if (FAILED(hr) || !enumerator) {
    // E_POINTER replaces a success code that came without an object, so the message reports a
    // failure.
    printHresultError("MMDeviceEnumerator", FAILED(hr) ? hr : E_POINTER);
    return 1;
  }
  if (options.list) return printDeviceList(enumerator.get());

  DeviceWatcher watcher;
  enumerator->RegisterEndpointNotificationCallback(&watcher);
  seedLiveControl(options, liveControl());
  // Cleared before the handler is installed, so that an early Ctrl+C is not wiped out.
  stopRequested.store(false);
  SetConsoleCtrlHandler(audio::consoleCtrlHandler, TRUE);
  const auto start = std::chrono::steady_clock::now();
  bool safe = options.safe;
  int restarts = 0;
  int result = 0;

  // --seconds bounds the whole run, the waits for devices included: once the time is up it stops
  // the loop as a stop request does (a streaming engine run watches the same limit itself).
  const auto stopWhenTimeIsUp = [&] {
    if (options.seconds > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
            options.seconds)
      stopRequested.store(true);
    return stopRequested.load();
  };

  while (!stopWhenTimeIsUp()) {
    const int code = runEngine(enumerator.get(), options, safe, start);
    if (code == kRunStopped) break;
    if (code == kRunFatal) {
      result = 1;
      break;
    }
    // Nothing here sets safe back to false: once entered, safe mode holds for all later runs.
    if (code == kRunSafeMode) safe = true;
    ++restarts;
    std::printf("%s; reconnecting (restart %d)...\n", restartReason(code), restarts);
    std::fflush(stdout);
    // A stop request ends the wait within one step.
    const int steps = code == kRunDevicesMissing ? 20 : 5;
    // Twenty steps wait about 2 s for missing devices, five about 0.5 s after other failures.
    for (int i = 0; i < steps && !stopWhenTimeIsUp(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The watcher lives in this stack frame, so it is unregistered before the frame ends; a later
  // notification would reach a dead object.
  enumerator->UnregisterEndpointNotificationCallback(&watcher);
  if (restarts > 0) {
    std::printf("auto-recovery: %d restart(s)%s\n", restarts,
                safe && !options.safe ? ", ended in Audio Safe Mode" : "");
    std::fflush(stdout);
  }
  return result;
}

}  // namespace korvane::relay
