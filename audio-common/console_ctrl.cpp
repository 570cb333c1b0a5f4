/*
 * Holds one process-wide pointer to a stop flag; until one is bound, an event is answered but sets
 * nothing.
 */
#include "audio-common/console_ctrl.h"

namespace korvane::audio {

namespace {
std::atomic<std::atomic<bool>*> stopFlag{nullptr};
}

void bindConsoleStopFlag(std::atomic<bool>* flag) { stopFlag.store(flag); }

BOOL consoleCtrlHandler(DWORD /*ctrlType*/) {
  if (std::atomic<bool>* flag = stopFlag.load()) flag->exchange(true);
  return TRUE;
}

}  // namespace korvane::audio
