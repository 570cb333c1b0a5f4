#pragma once
// The console control handler shared by the programs: every control event (Ctrl+C, Ctrl+Break,
// close, log-off, shut-down; SIGINT, SIGHUP, SIGTERM here) sets the program's stop flag so that
// the running loop ends in order.
#include <atomic>

#include "platform/base/win_types.h"

namespace korvane::audio {

// Names the flag that consoleCtrlHandler sets; each program binds its own stop flag once at
// start-up, before it installs the handler with SetConsoleCtrlHandler.
void bindConsoleStopFlag(std::atomic<bool>* flag);

// Sets the bound stop flag to true by an atomic exchange and answers TRUE (handled).
BOOL consoleCtrlHandler(DWORD ctrlType);

}  // namespace korvane::audio
