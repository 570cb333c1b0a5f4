#include "app/backend/overlay/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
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
  std::uint16_t port = 0;  // the port it listens on, for the Host check
  std::atomic<bool> stopping{false};
  std::atomic<int> open{0};     // requests being answered, event streams included
  std::atomic<int> streams{0};  // event streams
  std::atomic<int> pending{0};  // heads being read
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

// A complete request head, as far as the routes look at it.
struct RequestHead {
  std::string method;
  std::string path;
  std::string query;
  bool control = false;            // a control header was seen
  bool origin = false;             // an Origin header was seen
  std::vector<std::string> hosts;  // the values of the Host headers, blanks cut
};

// Whether every Host header names this server: 127.0.0.1 or localhost (letter case aside), with
// its own port or none (korvane-cli sends "127.0.0.1"). A page that a browser loaded from
// another name, even one that resolves to 127.0.0.1 (DNS rebinding), sends that name and is
// refused. A request without a Host header comes from no browser and is answered.
bool hostIsOwn(const RequestHead& head, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return std::all_of(head.hosts.begin(), head.hosts.end(), [&](std::string host) {
    for (char& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (host.size() > suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      host.resize(host.size() - suffix.size());
    }
    return host == "127.0.0.1" || host == "localhost";
  });
}

// A header's value: the rest of the line after the colon, without the blanks around it.
std::string headerValue(std::string_view line, std::size_t colon) {
  std::string_view v = line.substr(colon + 1);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return std::string(v);
}

enum class HeadStatus { Incomplete, Complete, Invalid };

// Reads the request head from the bytes received so far (`ended`: the client has closed its
// sending side). The request line is the bytes up to the first LF; header lines follow up to a
// line that is exactly LF or CR LF, or the end of the stream. Invalid: a line that is not UTF-8,
// or a head longer than `maxHead`. Bytes after the head (a body) are never looked at.
HeadStatus parseHead(std::string_view bytes, bool ended, std::size_t maxHead, RequestHead& head) {
  std::string_view requestLine;
  bool first = true;
  std::size_t pos = 0;
  for (;;) {
    std::size_t lf = bytes.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (end > maxHead) return HeadStatus::Invalid;
    if (lf == std::string_view::npos && !ended) return HeadStatus::Incomplete;
    std::string_view line = bytes.substr(pos, end - pos);
    pos = end;
    if (!first && line.empty()) break;  // the stream ended after the last line
    if (!isValidUtf8(line)) return HeadStatus::Invalid;
    if (first) {
      requestLine = line;
      first = false;
    } else {
      if (line == "\n" || line == "\r\n") break;
      if (startsWithLower(line, "x-korvane-control:") ||
          startsWithLower(line, "x-brimvale-control:")) {
        head.control = true;
      }
      if (startsWithLower(line, "origin:")) head.origin = true;
      if (startsWithLower(line, "host:")) head.hosts.push_back(headerValue(line, 4));
    }
    if (lf == std::string_view::npos) break;
  }
  auto pieces = splitWhiteSpace(requestLine);
  head.method = pieces.size() > 0 ? std::string(pieces[0]) : "GET";
  std::string target = pieces.size() > 1 ? std::string(pieces[1]) : "/";
  std::size_t q = target.find('?');
  head.path = target.substr(0, q);
  head.query = q == std::string::npos ? "" : target.substr(q + 1);
  return HeadStatus::Complete;
}

void serveControl(int fd, const RequestHead& head, State& state) {
  if (head.method != "POST" || !head.control || head.origin) {
    sendAll(fd, kReply403, state);
    return;
  }
  std::string_view query = head.query;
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

// Whether the client of an event stream has gone. Such a client sends nothing after its request,
// so the end of its sending side counts as gone, as does a failed connection.
bool streamClientGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void serveEvents(int fd, State& state) {
  if (!sendAll(fd, kEventStreamHead, state)) return;
  const auto interval = state.options.keepAliveInterval;
  std::optional<std::uint64_t> lastSent;
  auto lastWrite = Clock::now();
  while (!state.stopping.load()) {
    // Short waits, so that a client that has gone frees its slot at once rather than at the next
    // write, which may be a keep-alive interval away.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(interval -
                                                                      (Clock::now() - lastWrite));
    auto slice = std::clamp(left, std::chrono::milliseconds(1), kStopCheck);
    auto change = state.live->waitForChange(lastSent, slice, &state.stopping);
    if (!change) return;  // poisoned
    if (state.stopping.load()) return;
    if (!change->changed) {
      if (streamClientGone(fd)) return;
      if (Clock::now() - lastWrite < interval) continue;
    }
    std::string event;
    if (change->changed) lastSent = change->version;
    if (!change->changed || change->text.empty()) {
      event = kKeepAlive;
    } else {
      event = stateEvent(change->text);
    }
    if (!sendAll(fd, event, state)) return;
    lastWrite = Clock::now();
  }
}

// Answers one connection whose request head has been read, up to its close. A HEAD request gets
// the same header block as a GET and no body.
void handle_connection(int fd, const RequestHead& head, State& state) {
  const std::string& path = head.path;
  const bool withBody = head.method != "HEAD";
  if (!hostIsOwn(head, state.port)) {
    sendAll(fd, kReply403, state);
  } else if (path == "/" || path == "/hud" || path == "/overlay") {
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(LIVE_TUNE_HTML.size()) +
        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (sendAll(fd, reply, state) && withBody) sendAll(fd, LIVE_TUNE_HTML, state);
  } else if (path == "/state") {
    std::optional<std::string> text = state.live->read();
    if (!text) return;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(text->size()) +
                        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (withBody) reply += *text;
    sendAll(fd, reply, state);
  } else if (path == "/events" && !withBody) {
    sendAll(fd, kEventStreamHead.substr(0, kEventStreamHead.find("\r\n\r\n") + 4), state);
  } else if (path == "/events") {
    serveEvents(fd, state);
  } else if (path == "/control") {
    serveControl(fd, head, state);
  } else {
    sendAll(fd, kReply404, state);
  }
}

// Closes a connection, first taking what it sent, so that the close does not reset it.
void closeQuietly(int fd) {
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// The answer when a budget is full: 503, never a silent reset.
void refuseBusy(int fd) {
  (void)!::send(fd, kReply503.data(), kReply503.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  closeQuietly(fd);
}

void answerThread(int fd, RequestHead head, std::shared_ptr<State> state, bool stream) {
  try {
    handle_connection(fd, head, *state);
  } catch (...) {
    // A failure ends this connection only.
  }
  ::close(fd);
  if (stream) state->streams.fetch_sub(1);
  state->open.fetch_sub(1);
}

// Hands a complete request to a thread of its own, within the budgets.
void dispatch(int fd, RequestHead head, const std::shared_ptr<State>& state) {
  const bool stream = head.path == "/events";
  bool admitted = state->open.fetch_add(1) < state->options.maxConnections;
  if (admitted && stream && state->streams.fetch_add(1) >= state->options.maxEventStreams) {
    state->streams.fetch_sub(1);
    admitted = false;
  }
  if (!admitted) {
    state->open.fetch_sub(1);
    refuseBusy(fd);
    return;
  }
  try {
    std::thread(answerThread, fd, std::move(head), state, stream).detach();
  } catch (...) {
    // No thread for this request: drop it and keep serving the others.
    ::close(fd);
    if (stream) state->streams.fetch_sub(1);
    state->open.fetch_sub(1);
  }
}

// The listener thread: accepts connections and reads their request heads, many at once, so that
// clients that send their heads slowly (or never) cannot hold up those that send them at once.
class HeadLoop {
 public:
  explicit HeadLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~HeadLoop() {
    for (const Pending& p : pending_) ::close(p.fd);
    state_->pending.store(0);
  }

  void run() {
    std::vector<pollfd> fds;
    while (!state_->stopping.load()) {
      fds.clear();
      fds.push_back({state_->listenFd, POLLIN, 0});
      for (const Pending& p : pending_) fds.push_back({p.fd, POLLIN, 0});
      int r = ::poll(fds.data(), fds.size(), pollTimeoutMs());
      if (r < 0 && errno != EINTR) {
        std::this_thread::sleep_for(state_->options.acceptRetryPause);
        continue;
      }
      // Heads under way first, then the time limits, then new connections.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) readAndRoute(pending_[i - 1]);
      }
      dropExpired();
      if ((fds[0].revents & POLLIN) != 0) acceptNew();
      std::erase_if(pending_, [](const Pending& p) { return p.fd < 0; });
      state_->pending.store(static_cast<int>(pending_.size()));
    }
  }

 private:
  struct Pending {
    int fd = -1;  // -1 once handed on or closed
    Clock::time_point accepted;
    Clock::time_point lastData;
    std::string bytes;
    bool ended = false;
  };

  int pollTimeoutMs() const {
    const auto now = Clock::now();
    auto wait = kStopCheck;
    for (const Pending& p : pending_) {
      auto due = std::min(p.lastData + state_->options.receiveTimeout,
                          p.accepted + state_->options.headTimeout);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                  std::chrono::milliseconds(1);
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    return static_cast<int>(wait.count());
  }

  void readAndRoute(Pending& p) {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        p.bytes.append(buffer, static_cast<std::size_t>(n));
        p.lastData = Clock::now();
        if (p.bytes.size() > state_->options.maxRequestHead) break;
        continue;
      }
      if (n == 0) {
        p.ended = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      drop(p);  // a failed receive: closed without a reply
      return;
    }
    RequestHead head;
    switch (parseHead(p.bytes, p.ended, state_->options.maxRequestHead, head)) {
      case HeadStatus::Incomplete:
        return;
      case HeadStatus::Invalid:
        drop(p);
        return;
      case HeadStatus::Complete:
        dispatch(std::exchange(p.fd, -1), std::move(head), state_);
        return;
    }
  }

  // A head that paused too long, or took too long as a whole, is closed without a reply.
  void dropExpired() {
    const auto now = Clock::now();
    for (Pending& p : pending_) {
      if (p.fd < 0) continue;
      if (now - p.lastData >= state_->options.receiveTimeout ||
          now - p.accepted >= state_->options.headTimeout) {
        drop(p);
      }
    }
  }

  void acceptNew() {
    // A bounded batch, so that a flood of connections cannot keep the loop from reading heads.
    for (int i = 0; i < 256; ++i) {
      int fd = ::accept4(state_->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: give up the oldest unfinished head, else pause.
          if (!refuseOldest()) std::this_thread::sleep_for(state_->options.acceptRetryPause);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          std::this_thread::sleep_for(state_->options.acceptRetryPause);
        }
        return;
      }
      if (live() >= state_->options.maxPendingHeads) {
        // Full: heads that have arrived in the meantime go on first; then the oldest unfinished
        // one makes room.
        readReady();
        if (live() >= state_->options.maxPendingHeads) refuseOldest();
      }
      const auto now = Clock::now();
      pending_.push_back(Pending{fd, now, now, {}, false});
      readAndRoute(pending_.back());  // most clients have sent their head by now
    }
  }

  void readReady() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i].fd < 0) continue;
      fds.push_back({pending_[i].fd, POLLIN, 0});
      at.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 0) <= 0) return;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents != 0) readAndRoute(pending_[at[k]]);
    }
  }

  int live() const {
    int n = 0;
    for (const Pending& p : pending_) n += p.fd >= 0 ? 1 : 0;
    return n;
  }

  bool refuseOldest() {
    for (Pending& p : pending_) {
      if (p.fd >= 0) {
        refuseBusy(std::exchange(p.fd, -1));
        return true;
      }
    }
    return false;
  }

  void drop(Pending& p) {
    if (p.fd >= 0) closeQuietly(std::exchange(p.fd, -1));
  }

  std::shared_ptr<State> state_;
  std::vector<Pending> pending_;  // oldest first
};

void accept_loop(std::shared_ptr<State> state) {
  HeadLoop loop(std::move(state));
  loop.run();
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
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
  state_->port = port_;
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
int LoopbackServer::openEventStreams() const { return state_->streams.load(); }
int LoopbackServer::pendingHeads() const { return state_->pending.load(); }

}  // namespace korvane
