#pragma once
// Console facilities: the output code page (always UTF-8 here, so setting it is a no-op) and the
// console control handler, which maps to the termination signals.
#include "platform/base/win_types.h"

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Accepts every code page and changes nothing: the terminal already takes UTF-8 bytes.
BOOL SetConsoleOutputCP(UINT codePage);

// add = TRUE installs handler for SIGINT (CTRL_C_EVENT), SIGHUP (CTRL_CLOSE_EVENT) and SIGTERM
// (CTRL_SHUTDOWN_EVENT); the signals then no longer end the process, the handler is called
// instead (in signal context: it must only touch lock-free atomics). One handler at a time; a
// later call replaces it. add = FALSE with the installed handler restores the default actions.
// SIGPIPE is ignored as well. Returns FALSE when the signal actions cannot be set.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

namespace korvane::platform {

// Makes writes to a closed pipe or socket fail with EPIPE instead of ending the process.
// Every program calls this first.
void ignoreBrokenPipeSignal();
}  // namespace korvane::platform
