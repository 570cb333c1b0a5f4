#include "platform/ipc/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace korvane::ipc {

using platform::HeldFd;
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds that poll() may wait before the next check: the step while a stop flag is given,
// the time to the deadline when that is earlier, -1 for "no limit".
int pollSlice(const Wait& wait) {
  long long slice = -1;
  if (wait.stop != nullptr) slice = wait.step.count() > 0 ? wait.step.count() : 1;
  if (wait.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wait.deadline - Clock::now())
                    .count();
    if (left < 0) left = 0;
    // Round up so that a wait never ends a little before its deadline.
    if (*wait.deadline > Clock::now() && left == 0) left = 1;
    if (slice < 0 || left < slice) slice = left;
  }
  if (slice > 1000000) slice = 1000000;
  return static_cast<int>(slice);
}

// Waits until `fd` is ready for `events`. Ok when ready (or in error: the next call reports it).
IoResult waitFor(int fd, short events, const Wait& wait) {
  for (;;) {
    if (wait.stop != nullptr && wait.stop->load()) return {IoStatus::Stopped, 0};
    if (wait.deadline && Clock::now() >= *wait.deadline) return {IoStatus::TimedOut, 0};
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, pollSlice(wait));
    if (r > 0) return {IoStatus::Ok, 0};
    if (r < 0 && errno != EINTR) return {IoStatus::Failed, errno};
  }
}

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

int fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty()) return ENOENT;
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return 0;
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string fallbackFolder() { return "/tmp/korvane-" + std::to_string(::geteuid()); }

// The /tmp fallback folder must be a real folder of this user that nobody else can enter.
int prepareFallbackFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return EACCES;
  return 0;
}

}  // namespace

std::string systemErrorText(int code) {
  char buf[256];
  // GNU strerror_r returns the message (which may or may not be in buf).
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string socketPath(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (runtime != nullptr && runtime[0] == '/') {
    folder = runtime;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  } else {
    folder = fallbackFolder();
  }
  if (folder != "/") folder += '/';
  return folder + std::string(name);
}

Wait Wait::within(std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
  Wait w;
  w.deadline = Clock::now() + timeout;
  w.stop = stop;
  return w;
}

Wait Wait::until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop) {
  Wait w;
  w.deadline = deadline;
  w.stop = stop;
  return w;
}

Wait Wait::whileRunning(const std::atomic<bool>* stop) {
  Wait w;
  w.stop = stop;
  return w;
}

// --- Connection ---------------------------------------------------------------------------------

Connection::Connection(int fd, std::shared_ptr<void> slot) : fd_(fd), slot_(std::move(slot)) {}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::move(other.fd_)), slot_(std::move(other.slot_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  fd_.reset();
  slot_.reset();
}

IoResult Connection::writeAll(std::string_view data, const Wait& wait) {
  if (!fd_) return {IoStatus::Failed, EBADF};
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return {IoStatus::ZeroWrite, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Failed, errno};
    IoResult w = waitFor(fd_.get(), POLLOUT, wait);
    if (!w.ok()) return w;
  }
  return {};
}

IoResult Connection::readSome(char* buffer, std::size_t capacity, std::size_t& received,
                              const Wait& wait) {
  received = 0;
  if (!fd_) return {IoStatus::Failed, EBADF};
  if (capacity == 0) return {IoStatus::Failed, EINVAL};
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer, capacity, MSG_DONTWAIT);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return {IoStatus::Eof, 0};
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) return {IoStatus::Eof, ECONNRESET};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Failed, errno};
    IoResult w = waitFor(fd_.get(), POLLIN, wait);
    if (!w.ok()) return w;
  }
}

// --- LineReader ---------------------------------------------------------------------------------

LineReader::LineReader(std::size_t bufferSize) : buffer_(bufferSize > 0 ? bufferSize : 1) {}

void LineReader::clear() { pos_ = fill_ = 0; }

IoResult LineReader::readLine(Connection& connection, std::string& line, std::size_t maxLine,
                              const Wait& wait) {
  line.clear();
  for (;;) {
    if (pos_ < fill_) {
      const char* start = buffer_.data() + pos_;
      const void* lf = std::memchr(start, '\n', fill_ - pos_);
      std::size_t take = lf != nullptr ? static_cast<const char*>(lf) - start : fill_ - pos_;
      if (line.size() + take > maxLine) {
        line.clear();
        clear();
        return {IoStatus::TooLong, 0};
      }
      line.append(start, take);
      pos_ += take;
      if (lf != nullptr) {
        ++pos_;  // the LF itself
        return {};
      }
    }
    pos_ = fill_ = 0;
    std::size_t n = 0;
    IoResult r = connection.readSome(buffer_.data(), buffer_.size(), n, wait);
    if (r.status == IoStatus::Eof) return r;  // `line` keeps what came after the last LF
    if (!r.ok()) {
      line.clear();
      return r;
    }
    fill_ = n;
  }
}

// --- Client side --------------------------------------------------------------------------------

bool closedUnread(const IoResult& result) {
  if (result.status == IoStatus::Eof) return result.error == ECONNRESET;
  return result.status == IoStatus::Failed && (result.error == EPIPE || result.error == ECONNRESET);
}

ConnectResult connect(const std::string& path) {
  ConnectResult result;
  sockaddr_un addr{};
  if (int e = fillAddress(path, addr); e != 0) {
    result.status = e == ENOENT ? ConnectStatus::NotFound : ConnectStatus::Failed;
    result.error = e;
    return result;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  Connection conn(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    result.error = e;
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) {
      result.status = ConnectStatus::NotFound;
    } else if (e == EAGAIN) {  // the listen queue is full
      result.status = ConnectStatus::Busy;
    } else {
      result.status = ConnectStatus::Failed;
    }
    return result;
  }
  // Blocking mode from here on; every read and write still goes through poll with a bound.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (!peerIsSameUser(fd)) {
    result.status = ConnectStatus::Failed;
    result.error = EACCES;
    return result;
  }
  result.status = ConnectStatus::Ok;
  result.connection = std::move(conn);
  return result;
}

// --- Server side --------------------------------------------------------------------------------

struct Server::Slots {
  std::atomic<int> active{0};
};

Server::Server(std::string path, HeldFd listenFd, HeldFd lockFd, dev_t dev, ino_t ino,
               int maxClients)
    : path_(std::move(path)),
      listenFd_(std::move(listenFd)),
      lockFd_(std::move(lockFd)),
      dev_(dev),
      ino_(ino),
      maxClients_(maxClients),
      slots_(std::make_shared<Slots>()) {}

ListenResult Server::listen(const std::string& path, int maxClients) {
  ListenResult result;
  auto fail = [&](int e) {
    result.status = ListenStatus::Failed;
    result.error = e;
    return std::move(result);
  };
  sockaddr_un addr{};
  if (int e = fillAddress(path, addr); e != 0) return fail(e);
  if (maxClients < 1) return fail(EINVAL);

  std::string folder = folderOf(path);
  if (folder == fallbackFolder()) {
    if (int e = prepareFallbackFolder(folder); e != 0) return fail(e);
  }

  // A server that ends removes the lock file while it still holds the lock; a lock taken on a
  // file that is no longer at its path is worth nothing, so that case opens the path again.
  std::string lockPath = path + ".lock";
  HeldFd lockFd;
  for (;;) {
    lockFd.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lockFd) return fail(errno);
    if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      lockFd.reset();
      if (e == EWOULDBLOCK) {
        result.status = ListenStatus::AlreadyServing;
        result.error = EADDRINUSE;
        return result;
      }
      return fail(e);
    }
    struct stat held {
    }, named{};
    if (::fstat(lockFd.get(), &held) != 0) return fail(errno);
    if (::lstat(lockPath.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      break;
  }

  // We hold the lock, so whatever socket is still there was left by a server that ended.
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode)) return fail(EEXIST);  // never delete something that is not a socket
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno);
  }

  HeldFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail(errno);
  // From here on a failure removes the socket file it made.
  auto undo = [&](int e) {
    ::unlink(path.c_str());
    return fail(e);
  };
  if (::chmod(path.c_str(), 0600) != 0) return undo(errno);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return undo(errno);
  if (::listen(fd.get(), 16) != 0) return undo(errno);
  result.status = ListenStatus::Ok;
  result.server.reset(
      new Server(path, std::move(fd), std::move(lockFd), st.st_dev, st.st_ino, maxClients));
  return result;
}

Server::~Server() {
  listenFd_.reset();
  // Remove the socket file only if it is still the one we made.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  // The lock file goes while the lock is still held (see listen).
  ::unlink((path_ + ".lock").c_str());
  lockFd_.reset();
}

int Server::activeClients() const { return slots_->active.load(); }

AcceptResult Server::accept(const Wait& wait) {
  AcceptResult result;
  for (;;) {
    IoResult w = waitFor(listenFd_.get(), POLLIN, wait);
    if (w.status == IoStatus::Stopped) {
      result.status = AcceptStatus::Stopped;
      return result;
    }
    if (w.status == IoStatus::TimedOut) {
      result.status = AcceptStatus::TimedOut;
      return result;
    }
    if (!w.ok()) {
      result.status = AcceptStatus::Failed;
      result.error = w.error;
      return result;
    }
    HeldFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      result.status = AcceptStatus::Failed;
      result.error = e;
      return result;
    }
    if (!peerIsSameUser(fd.get())) continue;
    if (slots_->active.fetch_add(1) >= maxClients_) {
      // No slot: closed before anything is read, so the client finds its request unread (busy).
      slots_->active.fetch_sub(1);
      continue;
    }
    std::shared_ptr<void> slot(nullptr, [slots = slots_](void*) { slots->active.fetch_sub(1); });
    result.status = AcceptStatus::Ok;
    result.connection = Connection(fd.release(), std::move(slot));
    return result;
  }
}

}  // namespace korvane::ipc
