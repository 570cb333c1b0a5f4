#pragma once
// Raw TCP clients for the loopback server's tests, and the server itself on a free port.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/backend/overlay/http_server.h"

namespace korvane::testing {

// A loopback server on a free port of 127.0.0.1 over `overlay` (a test failure and none when it
// cannot bind).
std::unique_ptr<LoopbackServer> startLoopbackServer(const Overlay& overlay,
                                                    HttpServerOptions options = {});

// A connected socket to 127.0.0.1:port (-1 on failure).
int connectLoopback(std::uint16_t port);
bool sendText(int fd, std::string_view bytes);
// Reads until the peer closes or `timeout` passes; `closed` tells which.
std::string readUntilClose(int fd, std::chrono::milliseconds timeout, bool* closed = nullptr);
// Reads until `count` bytes arrived (or the timeout / close).
std::string readBytes(int fd, std::size_t count, std::chrono::milliseconds timeout);
// One request, the whole reply.
std::string httpExchange(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace korvane::testing
