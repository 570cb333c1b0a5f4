// Child processes with their standard streams connected to this process.
#include "app/backend/lib/child_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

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
