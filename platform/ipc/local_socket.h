#pragma once
// Local sockets between the programs of one user: the path rule, the server side (one server per
// path, at most a fixed number of clients, same-user peers only) and the client side.
//
// A socket named NAME lives at $XDG_RUNTIME_DIR/NAME, else in the folder /tmp/korvane-UID/ (mode
// 0700, owned by the user). The socket file has mode 0600 and both sides check with SO_PEERCRED
// that the peer runs as the same user. A lock file beside the socket (NAME.lock) makes sure that
// only one server serves a path; a server that ends removes both files, and a socket file left
// behind by a server that died is replaced.
//
// The socket carries only what its two sides write: the server sends nothing of its own. A client
// beyond the limit is accepted and closed at once, before it is read from, so that client sees its
// first request come back unread (closedUnread below) and can retry, as with a full set of pipe
// instances. A server that read a request and then closed gives a plain end of data instead.
//
// Every wait is bounded: operations take a Wait with an optional deadline and an optional stop flag
// that is checked at least every `step`.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/held_fd.h"

namespace korvane::ipc {

// The operating system's message for an errno value: "<message> (os error <code>)".
std::string systemErrorText(int code);

// Where the socket NAME lives (see above). Pure: creates nothing.
std::string socketPath(std::string_view name);

// How long an operation may wait.
struct Wait {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none: no time limit
  const std::atomic<bool>* stop = nullptr;                        // set: give up (Stopped)
  std::chrono::milliseconds step{200};                            // stop-flag check interval

  static Wait within(std::chrono::milliseconds timeout, const std::atomic<bool>* stop = nullptr);
  static Wait until(std::chrono::steady_clock::time_point deadline,
                    const std::atomic<bool>* stop = nullptr);
  static Wait whileRunning(const std::atomic<bool>* stop);  // no time limit, only the flag
};

enum class IoStatus {
  Ok,
  Eof,        // the peer closed its end; `error` is ECONNRESET when it left bytes of ours unread
  TimedOut,   // the deadline passed
  Stopped,    // the stop flag was set
  TooLong,    // readLine: more than the allowed bytes without a line feed
  ZeroWrite,  // a send accepted no bytes
  Failed,     // a system error; `error` holds errno
};

struct IoResult {
  IoStatus status = IoStatus::Ok;
  int error = 0;  // errno for Failed; ECONNRESET or 0 for Eof
  bool ok() const { return status == IoStatus::Ok; }
};

// Whether a write or read says that the peer closed without reading what this side had sent (a
// full server closes new clients so): the write found the peer gone, or the read found the peer
// closed with our bytes unread. A peer that read the bytes and then closed is a plain Eof.
bool closedUnread(const IoResult& result);

// One connected socket (either side). Move-only; closes on destruction.
class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd, std::shared_ptr<void> slot = nullptr);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool isOpen() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  void close();

  // Sends every byte of `data` (interrupted sends are retried; never raises SIGPIPE).
  IoResult writeAll(std::string_view data, const Wait& wait = {});
  // Receives at most `capacity` bytes into `buffer`; on Ok, `received` is at least 1.
  IoResult readSome(char* buffer, std::size_t capacity, std::size_t& received,
                    const Wait& wait = {});

 private:
  platform::HeldFd fd_;
  std::shared_ptr<void> slot_;  // server side: the client slot held while the connection lives
};

// Buffered line reading from one connection; bytes after a line stay for the next call.
class LineReader {
 public:
  explicit LineReader(std::size_t bufferSize = 8192);

  // Reads the next line. Ok: `line` holds the bytes before the LF (a CR before the LF is kept).
  // Eof: `line` holds the bytes received after the last LF (empty when none). TooLong: more than
  // `maxLine` bytes arrived without an LF; `line` is cleared and the connection should be dropped.
  IoResult readLine(Connection& connection, std::string& line, std::size_t maxLine,
                    const Wait& wait = {});
  void clear();

 private:
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
};

enum class ConnectStatus {
  Ok,
  NotFound,  // no socket there, or nobody serves it
  Busy,      // the server's queue of connections not yet accepted is full
  Failed,    // anything else; `error` holds errno (EACCES: the server runs as another user)
};

struct ConnectResult {
  ConnectStatus status = ConnectStatus::Failed;
  int error = 0;
  Connection connection;
};

// Connects to the server at `path` and checks that it runs as this user. Does not wait: whether
// the server has a client slot free shows at the first exchange (closedUnread).
ConnectResult connect(const std::string& path);

class Server;

enum class ListenStatus {
  Ok,
  AlreadyServing,  // another server holds the lock file of this path
  Failed,          // `error` holds errno
};

struct ListenResult {
  ListenStatus status = ListenStatus::Failed;
  int error = 0;
  std::unique_ptr<Server> server;
};

enum class AcceptStatus { Ok, TimedOut, Stopped, Failed };

struct AcceptResult {
  AcceptStatus status = AcceptStatus::Failed;
  int error = 0;
  Connection connection;
};

class Server {
 public:
  static constexpr int kDefaultMaxClients = 8;

  // Takes the lock file, replaces a stale socket, binds `path` with mode 0600 and listens. For the
  // /tmp fallback folder, makes it (0700) when missing and refuses one that is not the user's own.
  static ListenResult listen(const std::string& path, int maxClients = kDefaultMaxClients);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // stops listening, removes the socket file, releases the lock

  const std::string& path() const { return path_; }

  // Waits for the next admitted client. Clients of another user, and clients beyond the limit,
  // are closed before anything is read or written; neither ends the wait. The returned connection
  // holds its client slot until it is closed or destroyed.
  AcceptResult accept(const Wait& wait = {});

  int activeClients() const;

 private:
  struct Slots;
  Server(std::string path, platform::HeldFd listenFd, platform::HeldFd lockFd, dev_t dev, ino_t ino,
         int maxClients);

  std::string path_;
  platform::HeldFd listenFd_;
  platform::HeldFd lockFd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int maxClients_ = kDefaultMaxClients;
  std::shared_ptr<Slots> slots_;
};

}  // namespace korvane::ipc
