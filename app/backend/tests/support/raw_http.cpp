/*
 * Gives the tests a loopback server on a free port and plain sockets to talk to it, so they
 * control each byte sent. Both reading functions share one loop with a deadline, and httpExchange
 * joins connecting, sending and reading into one call. Whoever calls connectLoopback owns the
 * descriptor and has to close it.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace korvane::testing {

std::unique_ptr<LoopbackServer> startLoopbackServer(const Overlay& overlay,
                                                    HttpServerOptions options) {
  Outcome<int> fd = bindLoopback(0);
  EXPECT_TRUE(fd.ok()) << fd.error();
  if (!fd.ok()) return nullptr;
  auto server =
      std::make_unique<LoopbackServer>(fd.value(), overlay.live, overlay.control, options);
  EXPECT_NE(server->port(), 0);
  return server;
}

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendText(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error result. Without it, SIGPIPE would
    // end the test program.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {
std::string readSome(int fd, std::size_t limit, std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (closed) *closed = false;
  while (out.size() < limit) {
    // Computed anew in each round, so the timeout bounds the whole read and a peer that trickles
    // bytes cannot stretch it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[65536];
    // Never asks for more than is still wanted, so bytes beyond the limit stay in the socket for
    // the next read.
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset connection counts as closed too, just like an orderly end.
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace

std::string readUntilClose(int fd, std::chrono::milliseconds timeout, bool* closed) {
  return readSome(fd, static_cast<std::size_t>(-1), timeout, closed);
}

std::string readBytes(int fd, std::size_t count, std::chrono::milliseconds timeout) {
  return readSome(fd, count, timeout, nullptr);
}

std::string httpExchange(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout) {
  int fd = connectLoopback(port);
  if (fd < 0) return "(no connection)";
  sendText(fd, request);
  // Reads until the server closes, so a connection that is kept open costs the full timeout before
  // the reply is returned.
  std::string reply = readUntilClose(fd, timeout);
  ::close(fd);
  return reply;
}

}  // namespace korvane::testing
