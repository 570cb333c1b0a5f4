#include "platform/base/console.h"

#include <atomic>
#include <csignal>

namespace korvane::platform {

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

void ignoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace korvane::platform

BOOL SetConsoleOutputCP(UINT /*codePage*/) { return TRUE; }

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  korvane::platform::ignoreBrokenPipeSignal();
  if (handler == nullptr) return FALSE;
  if (add) {
    korvane::platform::installedHandler.store(handler);
    bool ok = true;
    for (int s : korvane::platform::kStopSignals)
      ok = korvane::platform::setAction(s, korvane::platform::onSignal) && ok;
    return ok ? TRUE : FALSE;
  }
  PHANDLER_ROUTINE expected = handler;
  if (!korvane::platform::installedHandler.compare_exchange_strong(expected, nullptr)) return FALSE;
  bool ok = true;
  for (int s : korvane::platform::kStopSignals) ok = korvane::platform::setAction(s, SIG_DFL) && ok;
  return ok ? TRUE : FALSE;
}
