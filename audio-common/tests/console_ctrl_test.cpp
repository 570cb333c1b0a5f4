/*
 * Calls the console handler directly with each event, then reaches it through raised signals, and
 * checks that the bound flag is set both ways. The binding outlives a test while the flag is a
 * local, so each test binds nullptr before it ends.
 */
#include "audio-common/console_ctrl.h"

#include <gtest/gtest.h>

#include <csignal>

#include "platform/base/console.h"

namespace {

TEST(ConsoleCtrlHandler, EveryEventSetsTheBoundFlag) {
  std::atomic<bool> stop{false};
  korvane::audio::bindConsoleStopFlag(&stop);
  for (DWORD event :
       {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    stop = false;
    EXPECT_EQ(korvane::audio::consoleCtrlHandler(event), TRUE);
    EXPECT_TRUE(stop.load());
  }
  korvane::audio::bindConsoleStopFlag(nullptr);
  EXPECT_EQ(korvane::audio::consoleCtrlHandler(CTRL_C_EVENT),
            TRUE);  // nothing bound: still handled
}

TEST(ConsoleCtrlHandler, TerminationSignalsSetTheFlagInsteadOfEndingTheProcess) {
  std::atomic<bool> stop{false};
  korvane::audio::bindConsoleStopFlag(&stop);
  // Has to come before the first raise, since the default action of these signals ends the
  // process.
  ASSERT_EQ(SetConsoleCtrlHandler(korvane::audio::consoleCtrlHandler, TRUE), TRUE);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    stop = false;
    ASSERT_EQ(raise(sig), 0);
    EXPECT_TRUE(stop.load()) << sig;
  }
  ASSERT_EQ(raise(SIGPIPE), 0);  // ignored: the process goes on
  EXPECT_EQ(SetConsoleCtrlHandler(korvane::audio::consoleCtrlHandler, FALSE), TRUE);
  korvane::audio::bindConsoleStopFlag(nullptr);
}

}  // namespace
