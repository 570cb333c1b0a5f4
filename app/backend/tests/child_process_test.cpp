// Child processes with their standard streams connected to this process.
#include "app/backend/lib/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

using namespace korvane;
using namespace std::chrono_literals;

TEST(ChildProcess, PipedStreamsCarryLinesBothWays) {
  SpawnOptions options;
  options.pipeStdio = true;
  Outcome<ChildProcess> c = ChildProcess::start(
      "/bin/sh", {"-c", "read line; echo \"got $line\"; echo oops >&2; ls /proc/self/fd"}, options);
  ASSERT_TRUE(c.ok()) << c.error();
  ipc::Connection in = c.value().takeStdin();
  ipc::Connection out = c.value().takeStdout();
  ipc::Connection err = c.value().takeStderr();
  ASSERT_TRUE(in.writeAll("hello\n", ipc::Wait::within(5s)).ok());
  ipc::LineReader reader;
  std::string line;
  ASSERT_TRUE(reader.readLine(out, line, 1024, ipc::Wait::within(10s)).ok());
  EXPECT_EQ(line, "got hello");
  // The child holds only its three standard streams (and the one ls opens to list them).
  std::vector<std::string> fds;
  while (reader.readLine(out, line, 1024, ipc::Wait::within(10s)).ok()) fds.push_back(line);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
  ipc::LineReader errReader;
  ASSERT_TRUE(errReader.readLine(err, line, 1024, ipc::Wait::within(10s)).ok());
  EXPECT_EQ(line, "oops");
  EXPECT_EQ(WEXITSTATUS(c.value().wait()), 0);
  // Writing to a child that has ended fails with the broken pipe's text, without a signal.
  ipc::IoResult w = in.writeAll("more\n", ipc::Wait::within(5s));
  EXPECT_EQ(w.status, ipc::IoStatus::Failed);
  EXPECT_EQ(ipc::systemErrorText(w.error), "Broken pipe (os error 32)");
}

// Run only as the parent program of the next test: starts a long sleep that is to end with this
// process, from a thread that ends at once, prints the sleep's process id and waits. The child is
// kept until the end: a released one is reaped by a thread of this process, which, when this
// process is killed, can take the child's end before the test sees it.
TEST(ChildProcessHelper, StartsAChildEndingWithItAndWaits) {
  if (!std::getenv("KORVANE_TEST_END_WITH_PARENT")) GTEST_SKIP() << "helper of the next test";
  pid_t pid = -1;
  std::optional<ChildProcess> kept;
  std::thread([&] {
    SpawnOptions options;
    options.endWithParent = true;
    Outcome<ChildProcess> c = ChildProcess::start("/bin/sleep", {"60"}, options);
    if (c.ok()) {
      pid = c.value().pid();
      kept.emplace(std::move(c.value()));
    }
  }).join();
  std::printf("child %d\n", static_cast<int>(pid));
  std::fflush(stdout);
  ::pause();
}

TEST(ChildProcess, AChildStartedToEndWithItsParentEndsWhenTheParentIsKilled) {
  // Orphans of the parent program come to this process, which can then see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ::setenv("KORVANE_TEST_END_WITH_PARENT", "1", 1);
  SpawnOptions options;
  options.pipeStdio = true;
  Outcome<ChildProcess> parent = ChildProcess::start(
      "/proc/self/exe", {"--gtest_filter=ChildProcessHelper.StartsAChildEndingWithItAndWaits"},
      options);
  ::unsetenv("KORVANE_TEST_END_WITH_PARENT");
  ASSERT_TRUE(parent.ok()) << parent.error();
  ipc::Connection out = parent.value().takeStdout();
  ipc::LineReader reader;
  std::string line;
  // The helper's line among the test framework's.
  while (line.rfind("child ", 0) != 0)
    ASSERT_TRUE(reader.readLine(out, line, 1024, ipc::Wait::within(30s)).ok());
  const pid_t child = std::atoi(line.c_str() + 6);
  ASSERT_GT(child, 0) << line;
  // The thread that asked for it has ended, the parent runs: the child runs on.
  std::this_thread::sleep_for(300ms);
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string fields;
  ASSERT_TRUE(std::getline(stat, fields));
  EXPECT_NE(fields.substr(fields.rfind(')') + 2, 1), "Z") << fields;

  parent.value().kill();  // SIGKILL: no exit hook of its own runs
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 3000 && ended == 0; ++i) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(ended, -1) << "the child was reaped by another process: " << std::strerror(errno);
  ASSERT_EQ(ended, child) << "the child outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ChildProcess, ArgumentsWithNulAreRefusedBeforeAnythingStarts) {
  Outcome<ChildProcess> c = ChildProcess::start("/bin/echo", {std::string("a\0b", 3)});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), kNulInArgument);
  EXPECT_FALSE(ChildProcess::start(std::string("/bin/echo\0x", 11), {}).ok());
  EXPECT_EQ(ChildProcess::start("/no/such/program", {}).error(),
            "No such file or directory (os error 2)");
}

TEST(RunCaptured, CollectsBothOutputsAndTheExitStatus) {
  Outcome<CapturedRun> r =
      runCaptured("/bin/sh", {"-c", "cat; head -c 200000 /dev/zero; echo bad >&2; exit 3"}, 30s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().out.size(), 200000u);  // standard input was empty
  EXPECT_EQ(r.value().err, "bad\n");
  EXPECT_EQ(WEXITSTATUS(r.value().waitStatus), 3);
}

TEST(RunCaptured, AChildThatOutlivesItsTimeIsKilled) {
  Outcome<CapturedRun> r = runCaptured("/bin/sh", {"-c", "exec sleep 30"}, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Connection timed out (os error 110)");
}
