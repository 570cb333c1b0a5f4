#pragma once
// The loopback HTTP server: the Live Tune page, the live state, its event stream and the
// remote-control endpoint. One request per connection; the listener thread reads the request
// heads, and each complete request is answered on a thread of its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/backend/overlay/overlay_live.h"
#include "platform/base/outcome.h"

namespace korvane {

// Budgets that keep the kinds of client from starving each other. Request heads are read by the
// listener thread for many connections at once; a complete request gets a thread of its own.
struct HttpServerOptions {
  std::chrono::milliseconds receiveTimeout{
      5000};                                     // a request head that pauses this long is dropped
  std::chrono::milliseconds headTimeout{10000};  // the whole head must arrive within this
  std::chrono::milliseconds sendTimeout{10000};  // each send of a reply or an event
  std::chrono::milliseconds keepAliveInterval{10000};
  std::size_t maxRequestHead = 16 * 1024;  // request line and header lines together
  int maxPendingHeads = 256;  // unfinished heads held at once; a new one drops the oldest
  int maxConnections = 64;    // requests being answered at once, event streams included
  int maxEventStreams = 48;   // of those, event streams: the rest is kept for short requests
  std::chrono::milliseconds acceptRetryPause{50};  // after a failed accept
};

// The fixed replies.
inline constexpr std::string_view kReply204 =
    "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReply400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReply403 =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReply404 =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReply503 =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "Connection: keep-alive\r\n\r\nretry: 1000\n\n";
inline constexpr std::string_view kKeepAlive = ": ping\n\n";

// One of the 24 remote-control words (exact, case-sensitive).
bool is_allowed_command(std::string_view word);
// A query value decoded: "+" is a blank, "%" and two hex digits a byte, any other "%" stays;
// the bytes are then read as UTF-8 with U+FFFD for invalid sequences.
std::string percent_decode(std::string_view bytes);
// The event that carries one state text: one "data: " line per line of the text.
std::string stateEvent(std::string_view text);

// A TCP socket listening on 127.0.0.1:`port` (0: any free port). Fails with the system error text.
Outcome<int> bindLoopback(std::uint16_t port);

class LoopbackServer {
 public:
  // Takes over `listenFd` and starts the listener thread (throws std::system_error when that
  // thread cannot start).
  LoopbackServer(int listenFd, std::shared_ptr<OverlayLive> live,
                 std::shared_ptr<ControlSink> control, HttpServerOptions options = {});
  // Stops accepting, ends open connections (within a fraction of a second) and closes the socket.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Requests being answered (event streams included), and event streams alone.
  int openConnections() const;
  int openEventStreams() const;
  // Connections whose request head is still being read.
  int pendingHeads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread listener_;
  std::uint16_t port_ = 0;
};

}  // namespace korvane
