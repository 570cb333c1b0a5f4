// The korvane program on the fixed loopback port. These tests hold the port's lock file while
// they run, since other tests bind 127.0.0.1:47800 too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/backend/lib/child_process.h"
#include "app/backend/overlay/http_server.h"
#include "platform/tests/support/file_text.h"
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

// Runs korvane with its standard error in `errFile`.
ChildProcess startKorvane(const std::string& errFile) {
  std::string exe = std::string(KORVANE_BUILD_DIR) + "/app/backend/korvane";
  Outcome<ChildProcess> c =
      ChildProcess::start("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", exe, errFile});
  if (!c.ok()) throw std::runtime_error(c.error());
  return std::move(c.value());
}

int stopAndWait(ChildProcess& child) {
  ::kill(child.pid(), SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (auto s = child.tryWait()) return *s;
    std::this_thread::sleep_for(10ms);
  }
  child.kill();
  return -1;
}

bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(KorvaneProgram, ServesThePortUntilStopped) {
  PortLock lock;
  PrivateRuntimeDir runtime;
  std::string errFile = runtime.path() + "/stderr";
  ChildProcess korvane = startKorvane(errFile);
  ASSERT_TRUE(waitFor([] {
    int fd = connectLoopback(OVERLAY_PORT);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  // No page can carry a command out yet: accepted remote commands get 503.
  EXPECT_EQ(
      httpExchange(OVERLAY_PORT,
                   "POST /control?cmd=volume&arg=%2B2 HTTP/1.1\r\nX-Korvane-Control: 1\r\n\r\n"),
      kReply503);
  EXPECT_EQ(httpExchange(OVERLAY_PORT, "GET /nope HTTP/1.1\r\n\r\n"), kReply404);
  int status = stopAndWait(korvane);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(KorvaneProgram, ATakenPortIsReportedAndTheProgramRunsOn) {
  PortLock lock;
  PrivateRuntimeDir runtime;
  Outcome<int> holder = bindLoopback(OVERLAY_PORT);
  ASSERT_TRUE(holder.ok()) << holder.error();
  std::string errFile = runtime.path() + "/stderr";
  ChildProcess korvane = startKorvane(errFile);
  ASSERT_TRUE(waitFor([&] { return fileText(errFile).find('\n') != std::string::npos; }));
  std::string err = fileText(errFile);
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "overlay port 47800: Address already in use (os error 98)\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(korvane.tryWait().has_value());  // still running
  int status = stopAndWait(korvane);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(holder.value());
}
