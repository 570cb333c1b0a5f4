#include "app/backend/overlay/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/backend/lib/utf8.h"
#include "app/backend/overlay/live_tune_page.h"
#include "platform/ipc/local_socket.h"

namespace korvane {

struct LoopbackServer::State {
  int listenFd = -1;
  std::shared_ptr<OverlayLive> live;
  std::shared_ptr<ControlSink> control;
  HttpServerOptions options;
  std::atomic<bool> stopping{false};
  std::atomic<int> open{0};
};

namespace {

using Clock = std::chrono::steady_clock;
using State = LoopbackServer::State;
constexpr std::chrono::milliseconds kStopCheck{200};

constexpr std::array<std::string_view, 24> kCommands = {
    "toggle", "on",      "off",    "preset",    "style",        "game",   "version", "volume",
    "mute",   "boost",   "bypass", "overlay",   "stream-pause", "card",   "gun",     "basscut",
    "hrir",   "balance", "eq",     "headphone", "raw",          "shared", "source",  "output"};

// Waits for `events` on `fd` for at most `timeout`, checking the stop flag. 1 ready, 0 timed
// out or stopped, -1 error.
int waitReady(int fd, short events, std::chrono::milliseconds timeout, const State& state) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (state.stopping.load()) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, kStopCheck).count()));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

// Sends every byte; false on any failure (including the send timeout).
bool sendAll(int fd, std::string_view data, const State& state) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitReady(fd, POLLOUT, state.options.sendTimeout, state) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Reads the request head line by line. Each receive waits at most the receive timeout.
class HeadReader {
 public:
  HeadReader(int fd, const State& state) : fd_(fd), state_(state) {}

  enum class Result { Line, End, Fail };
  // Line: `line` holds the bytes up to and including the LF (or up to the end of the stream).
  Result next(std::string& line) {
    line.clear();
    for (;;) {
      while (pos_ < fill_) {
        char c = buffer_[pos_++];
        line += c;
        if (++total_ > state_.options.maxRequestHead) return Result::Fail;
        if (c == '\n') return Result::Line;
      }
      if (ended_) return line.empty() ? Result::End : Result::Line;
      if (waitReady(fd_, POLLIN, state_.options.receiveTimeout, state_) != 1) return Result::Fail;
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) return Result::Fail;
      if (n == 0) {
        ended_ = true;
        continue;
      }
      pos_ = 0;
      fill_ = static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  const State& state_;
  std::array<char, 8192> buffer_{};
  std::size_t pos_ = 0, fill_ = 0, total_ = 0;
  bool ended_ = false;
};

// Unicode White_Space, for the code point starting at `s[i]`; `len` gets its byte length.
bool whiteSpaceAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  if (c < 0x80) return false;
  // Decode one (valid) sequence; lines were checked to be UTF-8.
  std::uint32_t cp;
  if (c < 0xE0) {
    len = 2;
    cp = ((c & 0x1Fu) << 6) | (u(i + 1) & 0x3Fu);
  } else if (c < 0xF0) {
    len = 3;
    cp = ((c & 0x0Fu) << 12) | ((u(i + 1) & 0x3Fu) << 6) | (u(i + 2) & 0x3Fu);
  } else {
    len = 4;
    return false;  // no white space beyond the Basic Multilingual Plane
  }
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::vector<std::string_view> splitWhiteSpace(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 1;
    bool ws = whiteSpaceAt(s, i, len);
    if (ws && start != std::string_view::npos) {
      pieces.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

bool startsWithLower(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void serveControl(int fd, const std::string& method, bool control, bool origin,
                  std::string_view query, State& state) {
  if (method != "POST" || !control || origin) {
    sendAll(fd, kReply403, state);
    return;
  }
  std::string cmd, arg;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      if (key == "cmd") cmd = percent_decode(piece.substr(eq + 1));
      if (key == "arg") arg = percent_decode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!is_allowed_command(cmd) || arg.size() > 80) {
    sendAll(fd, kReply400, state);
    return;
  }
  switch (state.control->deliver(cmd, arg)) {
    case ControlSink::Delivery::Forwarded:
      sendAll(fd, kReply204, state);
      return;
    case ControlSink::Delivery::NoCallback:
      sendAll(fd, kReply503, state);
      return;
    case ControlSink::Delivery::Poisoned:
      return;  // no reply
  }
}

void serveEvents(int fd, State& state) {
  if (!sendAll(fd, kEventStreamHead, state)) return;
  std::optional<std::uint64_t> lastSent;
  while (!state.stopping.load()) {
    auto change =
        state.live->waitForChange(lastSent, state.options.keepAliveInterval, &state.stopping);
    if (!change) return;  // poisoned
    if (state.stopping.load()) return;
    std::string event;
    if (change->changed) lastSent = change->version;
    if (!change->changed || change->text.empty()) {
      event = kKeepAlive;
    } else {
      event = stateEvent(change->text);
    }
    if (!sendAll(fd, event, state)) return;
  }
}

void handle_connection(int fd, State& state) {
  HeadReader reader(fd, state);
  std::string requestLine, line;
  HeadReader::Result r = reader.next(requestLine);
  if (r == HeadReader::Result::Fail) return;
  if (!isValidUtf8(requestLine)) return;
  bool control = false, origin = false;
  if (r == HeadReader::Result::Line) {
    for (;;) {
      HeadReader::Result h = reader.next(line);
      if (h == HeadReader::Result::Fail) return;
      if (h == HeadReader::Result::End) break;
      if (!isValidUtf8(line)) return;
      if (line == "\n" || line == "\r\n") break;
      if (startsWithLower(line, "x-korvane-control:") ||
          startsWithLower(line, "x-brimvale-control:")) {
        control = true;
      }
      if (startsWithLower(line, "origin:")) origin = true;
    }
  }

  auto pieces = splitWhiteSpace(requestLine);
  std::string method = pieces.size() > 0 ? std::string(pieces[0]) : "GET";
  std::string target = pieces.size() > 1 ? std::string(pieces[1]) : "/";
  std::size_t q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);

  if (path == "/" || path == "/hud" || path == "/overlay") {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(LIVE_TUNE_HTML.size()) +
        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (sendAll(fd, head, state)) sendAll(fd, LIVE_TUNE_HTML, state);
  } else if (path == "/state") {
    std::optional<std::string> text = state.live->read();
    if (!text) return;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(text->size()) +
                        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + *text;
    sendAll(fd, reply, state);
  } else if (path == "/events") {
    serveEvents(fd, state);
  } else if (path == "/control") {
    serveControl(fd, method, control, origin, query, state);
  } else {
    sendAll(fd, kReply404, state);
  }
}

void connectionThread(int fd, std::shared_ptr<State> state) {
  try {
    handle_connection(fd, *state);
  } catch (...) {
    // A failure ends this connection only.
  }
  ::close(fd);
  state->open.fetch_sub(1);
}

void accept_loop(std::shared_ptr<State> state) {
  while (!state->stopping.load()) {
    pollfd p{state->listenFd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(kStopCheck.count()));
    if (r <= 0) continue;
    int fd = ::accept4(state->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        std::this_thread::sleep_for(state->options.acceptRetryPause);
      }
      continue;
    }
    if (state->open.fetch_add(1) >= state->options.maxConnections) {
      state->open.fetch_sub(1);
      ::close(fd);
      continue;
    }
    try {
      std::thread(connectionThread, fd, state).detach();
    } catch (...) {
      // No thread for this connection: drop it and keep serving the others.
      ::close(fd);
      state->open.fetch_sub(1);
    }
  }
}

}  // namespace

bool is_allowed_command(std::string_view word) {
  for (auto c : kCommands) {
    if (c == word) return true;
  }
  return false;
}

std::string percent_decode(std::string_view bytes) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < bytes.size() && hex(bytes[i + 1]) >= 0 &&
               hex(bytes[i + 2]) >= 0) {
      out += static_cast<char>(hex(bytes[i + 1]) * 16 + hex(bytes[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return toUtf8Lossy(out);
}

std::string stateEvent(std::string_view text) {
  std::string event;
  event.reserve(text.size() + 16);
  std::size_t start = 0;
  for (;;) {
    std::size_t brk = text.find_first_of("\r\n", start);
    event += "data: ";
    event.append(
        text.substr(start, brk == std::string_view::npos ? std::string_view::npos : brk - start));
    event += '\n';
    if (brk == std::string_view::npos) break;
    start = brk + 1;
    if (text[brk] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  event += '\n';
  return event;
}

Outcome<int> bindLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Outcome<int>::failure(ipc::systemErrorText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return Outcome<int>::failure(ipc::systemErrorText(e));
  }
  return Outcome<int>::success(fd);
}

LoopbackServer::LoopbackServer(int listenFd, std::shared_ptr<OverlayLive> live,
                               std::shared_ptr<ControlSink> control, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->listenFd = listenFd;
  state_->live = std::move(live);
  state_->control = std::move(control);
  state_->options = options;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
  listener_ = std::thread(accept_loop, state_);
}

LoopbackServer::~LoopbackServer() {
  state_->stopping = true;
  state_->live->wakeAll();
  if (listener_.joinable()) listener_.join();
  ::close(state_->listenFd);
  // Connection threads notice the stop within a fraction of a second; wait a little for them.
  for (int i = 0; i < 100 && state_->open.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int LoopbackServer::openConnections() const { return state_->open.load(); }

}  // namespace korvane
