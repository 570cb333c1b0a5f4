// Runs the built korvane-cli against a peer on its fixed port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/remote_command.h"
#include "cli/tests/support/test_peer.h"

extern char** environ;

namespace korvane::cli {
namespace {

using test::FixedPortLock;
using test::TestPeer;

// The code stays -1 when the program could not be started or did not end by a normal exit, for
// example by a signal, so such a run matches no expected exit code.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Outcome runProgram(const std::vector<std::string>& args) {
  std::string path = std::string(KORVANE_BUILD_DIR) + "/cli/korvane-cli";
  std::vector<char*> argv{path.data()};
  // Writable copies, because argv needs char* elements. All of them exist before the first pointer
  // is taken, as a later growth of the vector could move the strings and leave argv dangling.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies on 1 and 2 survive the exec, while the original pipe descriptors close there by
  // O_CLOEXEC. A pipe reads as ended only when the program has let go of it and this process has
  // closed its own write end.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  Outcome o;
  if (rc == 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    int open = 2;
    // Both pipes are drained in one loop, since a program blocked on a full pipe would never
    // finish writing to the other. The 10 s limit applies to each wait, not to the whole run.
    while (open > 0 && ::poll(fds, 2, 10000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.code = WEXITSTATUS(status);
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return o;
}

// True when something outside the tests already listens on the fixed port.
bool fixedPortTaken() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(OVERLAY_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

TEST(CliProgram, SendsToTheFixedPortAndReportsTheAnswer) {
  FixedPortLock lock;
  {
    // Each peer lives in its own block, so its destructor gives up the port before the next peer
    // binds it, while the lock spans both.
    TestPeer peer({{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}},
                  OVERLAY_PORT);
    Outcome o = runProgram({"volume", "+2"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "ok: volume +2\n");
    EXPECT_EQ(o.err, "");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
              "POST /control?cmd=volume&arg=%2B2 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "X-Korvane-Control: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  {
    TestPeer peer({{"HTTP/1.1 503 Service Unavailable\r\n\r\n"}}, OVERLAY_PORT);
    Outcome o = runProgram({"card"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Korvane refused the command (HTTP/1.1 503 Service Unavailable)\n");
  }
}

TEST(CliProgram, NoServerMeansNotRunning) {
  FixedPortLock lock;
  if (fixedPortTaken()) GTEST_SKIP() << "127.0.0.1:47800 is held by a program outside the tests";
  Outcome o = runProgram({"toggle"});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Korvane is not running.\n");
}

TEST(CliProgram, UnknownWordGivesUsage) {
  // Needs no port lock: the capital letter makes the word unknown, and that is reported before any
  // connection.
  Outcome o = runProgram({"Volume", "+2"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "unknown command 'Volume'\n" + std::string(usageText()));
}

}  // namespace
}  // namespace korvane::cli
