#pragma once
// A small HTTP server on 127.0.0.1 for the shell's tests: every request gets the same little HTML
// page, so that a window can load a page from an origin other than the application's.

#include <atomic>
#include <cstdint>
#include <thread>

namespace korvane::testing {

class PageServer {
 public:
  PageServer();  // on a free port; port() is 0 when it could not listen
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void serve();

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvane::testing
