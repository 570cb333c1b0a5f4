// The korvane program on the fixed loopback port, under a display (the desktop stage runs these
// under Xvfb; without a display they are skipped). These tests hold the port's lock file while
// they run, since other tests bind 127.0.0.1:47800 too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/backend/lib/child_process.h"
#include "app/backend/overlay/http_server.h"
#include "platform/shell/tests/support/x11_tools.h"
#include "platform/tests/support/file_text.h"
#include "support/cli_run.h"
#include "support/fake_relay.h"
#include "support/raw_http.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

class PortLock {
 public:
  PortLock() : fd_(::open("/tmp/korvane-port-47800.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// A child of a test: killed and reaped when the test ends, also when an assertion ends it early,
// so that no program outlives the test (and the port lock it held) while it holds the port.
class TestChild : public ChildProcess {
 public:
  explicit TestChild(ChildProcess&& c) : ChildProcess(std::move(c)) {}
  TestChild(TestChild&&) = default;
  ~TestChild() { kill(); }
};

// Runs korvane with `args`, its user folders below `dir` and its standard error in dir/stderr;
// the relay it would start is one that does not exist.
TestChild startKorvane(const std::string& dir, const std::vector<std::string>& args = {}) {
  std::string exe = std::string(KORVANE_BUILD_DIR) + "/app/backend/korvane";
  std::vector<std::string> sh{"-c",
                              "export LOCALAPPDATA=\"$D/local\" APPDATA=\"$D/roaming\" "
                              "USERPROFILE=\"$D/home\" XDG_CONFIG_HOME=\"$D/config\" "
                              "OVX_RELAY_EXE=\"$D/no-relay\"; exec \"$0\" \"$@\" 2>\"$D/stderr\"",
                              exe};
  sh.insert(sh.end(), args.begin(), args.end());
  ::setenv("D", dir.c_str(), 1);
  Outcome<ChildProcess> c = ChildProcess::start("/bin/sh", sh);
  if (!c.ok()) throw std::runtime_error(c.error());
  return TestChild(std::move(c.value()));
}

std::optional<int> waitForExit(ChildProcess& child, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto s = child.tryWait()) return *s;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

int stopAndWait(ChildProcess& child) {
  ::kill(child.pid(), SIGTERM);
  if (auto s = waitForExit(child)) return *s;
  child.kill();
  return -1;
}

bool waitFor(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool portOpen() {
  int fd = connectLoopback(OVERLAY_PORT);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

class KorvaneProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
  }
  PortLock lock_;
  PrivateRuntimeDir dir_;
};

}  // namespace

TEST_F(KorvaneProgram, RemoteControlIsAcceptedOnceTheWindowIsSetUp) {
  TestChild korvane = startKorvane(dir_.path());
  ASSERT_TRUE(waitFor(portOpen));
  // 503 until the setup step has installed the remote-control callback, then 204.
  ASSERT_TRUE(waitFor([&] { return runCli(dir_.path(), {"volume", "+2"}).exitCode == 0; }));
  CliRun again = runCli(dir_.path(), {"volume", "+2"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(httpExchange(OVERLAY_PORT, "GET /nope HTTP/1.1\r\n\r\n"), kReply404);
  int status = stopAndWait(korvane);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fileText(dir_.path() + "/stderr").find("overlay port"), std::string::npos);
}

TEST_F(KorvaneProgram, ATakenPortIsReportedAndTheProgramRunsOn) {
  Outcome<int> holder = bindLoopback(OVERLAY_PORT);
  ASSERT_TRUE(holder.ok()) << holder.error();
  std::string errFile = dir_.path() + "/stderr";
  TestChild korvane = startKorvane(dir_.path());
  ASSERT_TRUE(waitFor([&] { return fileText(errFile).find('\n') != std::string::npos; }));
  std::this_thread::sleep_for(1s);
  std::string err = fileText(errFile);
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "overlay port 47800: Address already in use (os error 98)\n");
  size_t lines = 0;
  for (size_t at = err.find("overlay port"); at != std::string::npos;
       at = err.find("overlay port", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  EXPECT_FALSE(korvane.tryWait().has_value());  // still running
  int status = stopAndWait(korvane);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(holder.value());
}

TEST_F(KorvaneProgram, OnlyTheExactUninstallSwitchTakesTheUninstallPath) {
  struct Case {
    std::vector<std::string> args;
    bool uninstall;
  } cases[] = {
      {{"--uninstall"}, true},
      {{"--minimized", "--uninstall"}, true},
      {{"x", "--uninstall", "--minimized"}, true},
      {{"--Uninstall"}, false},
      {{"--uninstall=1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TestChild korvane = startKorvane(dir_.path(), c.args);
    if (c.uninstall) {
      std::optional<int> status = waitForExit(korvane);
      ASSERT_TRUE(status.has_value());
      // No uninstall entry here: the failure text and exit code 1, and no server was started.
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
      EXPECT_EQ(fileText(dir_.path() + "/stderr"),
                "Korvane's uninstall entry was not found. Remove it with the package manager that "
                "installed it instead.\n");
      EXPECT_FALSE(portOpen());
    } else {
      ASSERT_TRUE(waitFor(portOpen));
      int status = stopAndWait(korvane);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

// A desktop with a window manager and no tray at all: closing minimises the window, and the
// window list brings it back; --minimized starts minimised. Nothing is ever withdrawn.
TEST_F(KorvaneProgram, WithNoTrayTheWindowIsMinimisedAndTheWindowListBringsItBack) {
  ASSERT_FALSE(windowManagerRunning()) << "another window manager runs on this display";
  Outcome<ChildProcess> wm = ChildProcess::start("/usr/bin/openbox", {"--sm-disable"});
  ASSERT_TRUE(wm.ok()) << "the window manager of the tests (openbox): " << wm.error();
  TestChild windowManager(std::move(wm.value()));
  ASSERT_TRUE(waitFor(windowManagerRunning));
  const std::string noTray =
      "no tray on this desktop (no StatusNotifier host, no system tray): the window is minimised "
      "instead of hidden\n";
  auto lines = [](const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      ++n;
    return n;
  };
  {
    TestChild korvane = startKorvane(dir_.path());
    unsigned long xid = 0;
    ASSERT_TRUE(waitFor([&] { return (xid = findWindow(korvane.pid(), "Korvane")) != 0; }));
    ASSERT_TRUE(waitFor([&] { return wmState(xid) == 1; }));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      requestClose(xid);  // the window's close button
      EXPECT_TRUE(waitFor([&] { return wmState(xid) == 3; })) << wmState(xid);
      EXPECT_EQ(findWindow(korvane.pid(), "Korvane"), xid);  // the same window, kept
      requestActivate(xid);                                  // chosen in the window list
      EXPECT_TRUE(waitFor([&] { return wmState(xid) == 1; })) << wmState(xid);
    }
    EXPECT_EQ(lines(fileText(dir_.path() + "/stderr"), noTray), 1u);
    int status = stopAndWait(korvane);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  {
    TestChild korvane = startKorvane(dir_.path(), {"--minimized"});
    unsigned long xid = 0;
    ASSERT_TRUE(waitFor([&] { return (xid = findWindow(korvane.pid(), "Korvane")) != 0; }));
    EXPECT_TRUE(waitFor([&] { return wmState(xid) == 3; })) << wmState(xid);
    EXPECT_TRUE(waitFor([&] { return lines(fileText(dir_.path() + "/stderr"), noTray) == 1; }));
    requestActivate(xid);
    EXPECT_TRUE(waitFor([&] { return wmState(xid) == 1; })) << wmState(xid);
    stopAndWait(korvane);
  }
  ::kill(windowManager.pid(), SIGTERM);
  waitForExit(windowManager);
}

TEST(KorvaneWithoutDisplay, EndsWithTheFatalErrorAndCode101) {
  PortLock lock;
  PrivateRuntimeDir dir;
  std::string exe = std::string(KORVANE_BUILD_DIR) + "/app/backend/korvane";
  ::setenv("D", dir.path().c_str(), 1);
  Outcome<ChildProcess> started = ChildProcess::start(
      "/bin/sh", {"-c",
                  "unset DISPLAY WAYLAND_DISPLAY; export LOCALAPPDATA=\"$D/local\" "
                  "APPDATA=\"$D/roaming\" USERPROFILE=\"$D/home\" XDG_CONFIG_HOME=\"$D/config\"; "
                  "exec \"$0\" 2>\"$D/stderr\"",
                  exe});
  ASSERT_TRUE(started.ok()) << started.error();
  TestChild korvane(std::move(started.value()));
  std::optional<int> status = waitForExit(korvane);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << *status;
  // The port's own line comes first only when a program outside the tests holds the port.
  std::string err = fileText(dir.path() + "/stderr");
  const std::string portLine = "overlay port 47800: Address already in use (os error 98)\n";
  if (err.rfind(portLine, 0) == 0) err.erase(0, portLine.size());
  EXPECT_EQ(err,
            "pause hotkey unavailable: no X display (DISPLAY is not set)\n"
            "error while building the app: no display (DISPLAY is not set)\n");
}
