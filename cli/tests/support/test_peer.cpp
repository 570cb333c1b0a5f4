/*
 * Plays the server's side of an exchange for the tests. The TestPeer constructor binds and listens
 * before it starts the thread, so a client may connect as soon as it returns. The thread takes one
 * connection at a time: it reads a request, records it under mutex_, sends the script's pieces and
 * closes, until stop_ is set. The other two classes just hold a descriptor, one for a bound port
 * and one for a file lock.
 */
#include "cli/tests/support/test_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane::cli::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// With port 0 the kernel picks a free port, and getsockname reads the number back into bound.
int bindLoopback(std::uint16_t port, std::uint16_t& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  // Lets the fixed port be bound again while closed connections of an earlier peer linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error("bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
  return fd;
}

// Waits up to 50 ms for the descriptor to become readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 50) > 0;
}

}  // namespace

TestPeer::TestPeer(PeerScript script, std::uint16_t port) : script_(std::move(script)) {
  listenFd_ = bindLoopback(port, port_);
  if (::listen(listenFd_, 8) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
  }
  thread_ = std::thread([this] { serve(); });
}

TestPeer::~TestPeer() {
  // The thread notices the flag after at most one 50 ms wait when idle. It is joined before the
  // listening descriptor is closed, so it never polls a closed or reused number.
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::vector<std::string> TestPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestPeer::serve() {
  while (!stop_) {
    if (!readable(listenFd_)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;

    // The request ends at its empty line; give up after about 5 s.
    std::string request;
    char buf[512];
    for (int waits = 0; waits < 100 && !stop_ && request.find("\r\n\r\n") == std::string::npos;) {
      if (!readable(fd)) {
        ++waits;
        continue;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the first answer byte goes out, so a client that has its answer finds its
      // request in requests().
      requests_.push_back(request);
    }

    for (std::size_t i = 0; i < script_.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // MSG_NOSIGNAL: a client that has already closed must not end the test program with SIGPIPE.
      const std::string& piece = script_.pieces[i];
      ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    }
    if (script_.holdOpen) {
      // Until the client gives up and closes its end.
      while (!stop_) {
        if (!readable(fd)) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
      }
    }
    ::close(fd);
  }
}

RefusingPort::RefusingPort() { fd_ = bindLoopback(0, port_); }

RefusingPort::~RefusingPort() { ::close(fd_); }

FixedPortLock::FixedPortLock() {
  // The lock belongs to this open file, so the kernel drops it on close, even after a crash, and
  // O_CLOEXEC keeps it out of spawned programs. A second FixedPortLock in the same thread would
  // wait for the first forever.
  fd_ = ::open("/tmp/korvane-port-47800.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw std::runtime_error("open port lock: " + std::string(std::strerror(errno)));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(fd_);
      throw std::runtime_error("flock port lock: " + std::string(std::strerror(e)));
    }
  }
}

FixedPortLock::~FixedPortLock() { ::close(fd_); }

}  // namespace korvane::cli::test
