#include "platform/base/console.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<PHANDLER_ROUTINE> installedHandler{nullptr};

void onSignal(int signo) {
  PHANDLER_ROUTINE handler = installedHandler.load();
  if (handler == nullptr) return;
  DWORD event = CTRL_C_EVENT;
  if (signo == SIGHUP) event = CTRL_CLOSE_EVENT;
  if (signo == SIGTERM) event = CTRL_SHUTDOWN_EVENT;
  handler(event);
}

bool setAction(int signo, void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(signo, &sa, nullptr) == 0;
}

constexpr int kStopSignals[] = {SIGINT, SIGHUP, SIGTERM};

}  // namespace

BOOL SetConsoleOutputCP(UINT /*codePage*/) { return TRUE; }

void korvane::platform::ignoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  korvane::platform::ignoreBrokenPipeSignal();
  if (handler == nullptr) return FALSE;
  if (add) {
    installedHandler.store(handler);
    bool ok = true;
    for (int s : kStopSignals) ok = setAction(s, onSignal) && ok;
    return ok ? TRUE : FALSE;
  }
  PHANDLER_ROUTINE expected = handler;
  if (!installedHandler.compare_exchange_strong(expected, nullptr)) return FALSE;
  bool ok = true;
  for (int s : kStopSignals) ok = setAction(s, SIG_DFL) && ok;
  return ok ? TRUE : FALSE;
}
