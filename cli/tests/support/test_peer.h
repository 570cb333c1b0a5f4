// A scripted loopback peer for the remote-control tests: it accepts
// connections on 127.0.0.1, records each request and answers with fixed
// pieces of bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::cli::test {

struct PeerScript {
  // Written in order once the request (up to its empty line) has arrived,
  // with a short pause between pieces so that they arrive apart.
  std::vector<std::string> pieces;
  // Keep the connection open after the pieces until the client closes it.
  bool holdOpen = false;
};

class TestPeer {
 public:
  // Listens on the port (0: a free one). Throws std::runtime_error when the
  // port cannot be bound.
  explicit TestPeer(PeerScript script, std::uint16_t port = 0);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Requests received so far, in order of arrival.
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void serve();

  PeerScript script_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, held
// for the object's lifetime so that nobody else takes it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Exclusive use of 127.0.0.1:47800 among test programs, by an flock on
// /tmp/korvane-port-47800.lock held for the object's lifetime.
class FixedPortLock {
 public:
  FixedPortLock();
  ~FixedPortLock();
  FixedPortLock(const FixedPortLock&) = delete;
  FixedPortLock& operator=(const FixedPortLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace korvane::cli::test
