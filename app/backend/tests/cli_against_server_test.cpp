// korvane-cli against this server on the fixed port: refused with 503 until the setup step has
// installed the remote-control callback, accepted with 204 and handed to the pages afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/backend/lib/child_process.h"
#include "app/backend/lib/fake_shell.h"
#include "app/backend/overlay/http_server.h"
#include "platform/tests/support/file_text.h"
#include "support/cli_run.h"
#include "support/fake_relay.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

// Sends the same command twice through the real program, once before and once after the callback
// is installed, so the callback is the only difference between 503 and success.
TEST(CliAgainstServer, RefusedBeforeSetupAcceptedAfter) {
  std::string cli = std::string(KORVANE_BUILD_DIR) + "/cli/korvane-cli";
  struct stat st {};
  if (::stat(cli.c_str(), &st) != 0) GTEST_SKIP() << "korvane-cli is not built";

  // The port is fixed, so test processes take turns through this file lock. Close-on-exec keeps
  // the spawned programs from inheriting the descriptor and holding the lock after it is closed
  // here.
  int lock = ::open("/tmp/korvane-port-47800.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(lock, 0);
  ::flock(lock, LOCK_EX);
  PrivateRuntimeDir dir;
  Overlay overlay;
  Outcome<int> fd = bindLoopback(OVERLAY_PORT);
  ASSERT_TRUE(fd.ok()) << fd.error();
  {
    // The inner scope ends the server, and with it the use of the port, before the lock is
    // released.
    LoopbackServer server(fd.value(), overlay.live, overlay.control);

    CliRun before = runCli(dir.path(), {"volume", "+2"});
    EXPECT_NE(before.exitCode, 0);
    EXPECT_NE(before.err.find("503"), std::string::npos) << before.err;

    shell::FakeShell shell;
    overlay.control->install([&](const std::string& cmd, const std::string& arg) {
      forward_remote_control(shell, cmd, arg);
    });
    CliRun after = runCli(dir.path(), {"volume", "+2"});
    EXPECT_EQ(after.exitCode, 0) << after.err;
    auto events = shell.emitted();
    // Exactly one event: the refused command was not kept and delivered later.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "remote-control");
    EXPECT_EQ(events[0].payload.dump(), R"({"arg":"+2","cmd":"volume"})");

    // Several words after the command reach the page as one argument joined by single spaces.
    CliRun words = runCli(dir.path(), {"game", "Hell", "Let", "Loose"});
    EXPECT_EQ(words.exitCode, 0) << words.err;
    ASSERT_EQ(shell.emitted().size(), 2u);
    EXPECT_EQ(shell.emitted()[1].payload.dump(), R"({"arg":"Hell Let Loose","cmd":"game"})");
  }
  ::unsetenv("OUT");
  ::unsetenv("ERR");
  ::close(lock);
}
