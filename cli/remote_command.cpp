/*
 * Sends one command word and its argument to a listener on the loopback address as an HTTP POST,
 * and turns the status line of the answer into an exit code. The word is checked before a socket
 * is opened; then connecting, sending and receiving follow in that order, each with its own time
 * limit. The socket is non-blocking, so waiting happens in poll, against a deadline fixed when the
 * step begins. The exit code is 0 for an accepted command or help, 1 for a refusal or no answer, 2
 * for wrong usage and 3 when no connection is made.
 */
#include "cli/remote_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>

namespace korvane::cli {

namespace {

constexpr std::string_view kUsage =
    "usage: korvane-cli COMMAND [ARG]\n"
    "  toggle | on | off              audio on/off\n"
    "  preset NAME                    load a preset (curated or saved)\n"
    "  style NAME|next|prev           tuning style\n"
    "  game NAME|next|prev            game tune\n"
    "  version V1|V2|next             tune version of the current game\n"
    "  volume +2|-2|DB                Korvane volume (dB step or value, max +6)\n"
    "  mute [on|off]                  mute Korvane's own sound (system volume untouched)\n"
    "  boost off|lo|med|hi            output boost\n"
    "  bypass [on|off]                Stereo Bypass\n"
    "  overlay | card | stream-pause  toggle overlay, open Quick card, pause RazoveRez\n"
    "  gun 0..100 | basscut 0..100   Self Gun Level / Bass cut of the current tune\n"
    "  hrir kemar|human|synthetic|custom|off  head model of the current tune\n"
    "  balance DB                     ear balance (-12..12, + = right)\n"
    "  eq headphone|target|flat       headphone correction mode\n"
    "  headphone NAME                 switch to one of My Headphones\n"
    "  raw [on|off] | shared [on|off] engine options\n"
    "  source NAME|default | output NAME   audio route (device name or part of it)\n";

constexpr char kHexDigits[] = "0123456789ABCDEF";

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, rounded up, for poll().
int millisecondsLeft(Clock::time_point deadline) {
  // Rounding up keeps the last fraction of a millisecond: 0.4 ms left waits 1 ms, where rounding
  // down would give up early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already passed gives 0, so poll returns at once; a negative timeout would make it
  // wait without end.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits until the descriptor is ready for the given events or the deadline
// passes. True when ready (an error or hang-up on the socket also counts:
// the next call on it reports what happened).
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each turn, so a wait interrupted by signals still ends at the same
    // deadline.
    int left = millisecondsLeft(deadline);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Owns the descriptor and closes it on destruction; copying is deleted because two owners would
// close it twice. The descriptor is negative when socket() failed, which the caller has to check.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connectLoopback(const Socket& s, std::uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) != 1) return false;
  auto deadline = Clock::now() + limit;
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // An interrupted connect goes on in the background like a non-blocking one.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!waitFor(s.fd(), POLLOUT, deadline)) return false;
  // A failed connect also makes the socket ready, so readiness alone proves nothing; SO_ERROR
  // holds the outcome, with 0 for connected.
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  return error == 0;
}

// Sends the whole request unless the peer fails or the time runs out. A
// failure is not reported: the answer that then fails to come says it.
void sendAll(const Socket& s, std::string_view data, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an EPIPE error, which ends in the last branch, instead
    // of raising SIGPIPE. A short send leaves the rest in data for the next turn.
    ssize_t n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(s.fd(), POLLOUT, deadline)) return;
    } else {
      return;
    }
  }
}

// Reads until the status line is complete, the peer closes, kMaxAnswerBytes
// have arrived, a receive fails or the time runs out; the bytes read so far
// are the answer in every case.
std::string receiveAnswer(const Socket& s, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string answer;
  char buf[kMaxAnswerBytes];
  while (answer.size() < kMaxAnswerBytes) {
    if (!waitFor(s.fd(), POLLIN, deadline)) break;
    // Asking for no more than the room left keeps the answer within kMaxAnswerBytes.
    ssize_t n = ::recv(s.fd(), buf, kMaxAnswerBytes - answer.size(), 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      // statusLine returns the whole text while no terminator has come, so a shorter result means
      // the line is complete: "HTTP/1.1 204" is 12 of 12 bytes and reads on, and a following CR
      // makes it 12 of 13 and stops.
      if (statusLine(answer).size() < answer.size()) break;
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      break;
    }
  }
  return answer;
}

}  // namespace

std::string_view usageText() { return kUsage; }

bool isCommandWord(std::string_view word) {
  return std::find(kCommandWords.begin(), kCommandWords.end(), word) != kCommandWords.end();
}

std::string percentEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and give a
    // bad index into kHexDigits.
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                 b == '-' || b == '.' || b == '_';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0x0F]);
    }
  }
  return out;
}

std::string joinArguments(int argc, const char* const* argv, int first) {
  std::string joined;
  for (int i = first; i < argc; ++i) {
    // With first = 2, the arguments preset, Night, Mode after the program name give "Night Mode";
    // with nothing after the command the result is empty.
    if (i > first) joined.push_back(' ');
    joined += argv[i];
  }
  return joined;
}

// Both parts are percent-encoded, so a space, an ampersand or a line break in an argument cannot
// end the query or start a new header. An empty argument still sends "&arg=".
std::string buildControlRequest(std::string_view cmd, std::string_view arg) {
  std::string request = "POST /control?cmd=";
  request += percentEncode(cmd);
  request += "&arg=";
  request += percentEncode(arg);
  request +=
      " HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "X-Korvane-Control: 1\r\n"
      "Content-Length: 0\r\n"
      "Connection: close\r\n"
      "\r\n";
  return request;
}

std::string_view statusLine(std::string_view answer) {
  // The length 3 is given because the set contains a NUL, at which a view built from the bare
  // literal would end. The result points into the caller's text, which must outlive it.
  auto end = answer.find_first_of(std::string_view("\r\n\0", 3));
  return answer.substr(0, end);
}

bool isAcceptedStatus(std::string_view status) {
  // HTTP-version SP status-code [SP reason]: the code is the three digits after the version.
  const std::size_t space = status.find(' ');
  if (!status.starts_with("HTTP/") || space == std::string_view::npos) return false;
  const std::string_view rest = status.substr(space + 1);
  // The size test comes first so that rest[3] exists when it is read. "204" and "204 No Content"
  // pass, "2040" does not.
  return rest.starts_with("204") && (rest.size() == 3 || rest[3] == ' ');
}

// Keeps control bytes in an answer from acting on the terminal: ESC, 0x1B, is shown as \x1B. A
// backslash is printable and passes through as it is.
std::string escapeForDisplay(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0x0F]);
    }
  }
  return out;
}

int sendRemoteCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                      std::uint16_t port, ConnectionLimits limits) {
  if (argc < 2) {
    err.write(kUsage.data(), static_cast<std::streamsize>(kUsage.size()));
    err.flush();
    return 2;
  }
  std::string_view cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    err.write(kUsage.data(), static_cast<std::streamsize>(kUsage.size()));
    err.flush();
    return 0;
  }
  if (!isCommandWord(cmd)) {
    err << "unknown command '" << cmd << "'\n";
    err.write(kUsage.data(), static_cast<std::streamsize>(kUsage.size()));
    err.flush();
    return 2;
  }
  std::string arg = joinArguments(argc, argv, 2);

  std::string answer;
  {
    // The inner scope closes the socket before the result is reported; the answer is declared
    // outside it because the status is a view into it.
    Socket s;
    if (s.fd() < 0 || !connectLoopback(s, port, limits.connect)) {
      err << "Korvane is not running.\n";
      err.flush();
      return 3;
    }
    sendAll(s, buildControlRequest(cmd, arg), limits.send);
    answer = receiveAnswer(s, limits.receive);
  }

  std::string_view status = statusLine(answer);
  if (isAcceptedStatus(status)) {
    out << "ok: " << cmd << ' ' << arg << '\n';
    out.flush();
    return 0;
  }
  err << "Korvane refused the command ("
      << (status.empty() ? std::string("no answer") : escapeForDisplay(status)) << ")\n";
  err.flush();
  return 1;
}

}  // namespace korvane::cli
