/*
 * Gives every loopback connection that sends a request head the same HTML reply, whatever it asks
 * for. The constructor binds, learns its port and only then starts the thread; serve() passes
 * connections to answer() one at a time until the destructor sets stop_ and joins.
 */
#include "page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace korvane::testing {

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><title>other origin</title></head>"
    "<body><p>a page of another origin</p></body></html>";

// Reads the request head (up to its blank line) and answers the page.
void answer(int fd) {
  std::string head;
  char buffer[1024];
  // The size is checked before each read, so head stays below 16384 + 1024 bytes. Each wait for
  // more lasts at most 2 s, after which the connection closes unanswered.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::string body = kPage;
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL makes a vanished client an error here instead of a SIGPIPE that would end the
    // test program.
    ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

PageServer::PageServer() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  stop_ = true;
  // Joined before the close, so serve() never polls a closed descriptor; its 100 ms poll timeout
  // lets it notice stop_.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

void PageServer::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    close(fd);
  }
}

}  // namespace korvane::testing
