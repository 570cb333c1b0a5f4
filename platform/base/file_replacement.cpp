#include "platform/base/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <vector>

namespace korvane::platform {

namespace {

// Follows links at path (each relative one against the folder of the link) until a path that is
// not a link or does not exist. A loop of links ends after as many steps as the system follows.
std::string followLinks(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) break;
    std::string next(buf.data(), static_cast<std::size_t>(n));
    if (next.front() != '/') {
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    }
    path = std::move(next);
  }
  return path;
}

// A name beside path that no earlier call of any process is likely to have used.
std::string freshName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto now =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp.%d.%x.%llx", static_cast<int>(::getpid()),
                counter.fetch_add(1), now & 0xFFFFFFFFFFull);
  return path + suffix;
}

}  // namespace

int writeAllTo(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

FileReplacement::FileReplacement(const std::string& target, mode_t mode)
    : final_(followLinks(target)) {
  struct stat old {};
  const bool replacing = ::stat(final_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = freshName(final_);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    error_ = errno;
    temp_.clear();
    return;
  }
  if (replacing && ::fchmod(fd_, old.st_mode & 07777) != 0) {
    error_ = errno;
    abandon();
  }
}

FileReplacement::~FileReplacement() { abandon(); }

bool FileReplacement::write(const void* data, std::size_t size) {
  if (fd_ < 0) {
    if (error_ == 0) error_ = EBADF;
    return false;
  }
  if (int e = writeAllTo(fd_, data, size); e != 0) {
    error_ = e;
    return false;
  }
  return true;
}

bool FileReplacement::commit() {
  if (fd_ < 0) {
    if (error_ == 0) error_ = EBADF;
    return false;
  }
  // The flush and the close are checked: a full disk may show only there.
  const bool written = ::fsync(fd_) == 0;
  int e = errno;
  const bool closed = ::close(fd_) == 0;
  if (written && !closed) e = errno;
  fd_ = -1;
  if (written && closed && ::rename(temp_.c_str(), final_.c_str()) == 0) {
    temp_.clear();
    return true;
  }
  if (written && closed) e = errno;
  error_ = e;
  ::unlink(temp_.c_str());
  temp_.clear();
  return false;
}

void FileReplacement::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

int replaceFileContents(const std::string& target, std::string_view bytes, mode_t mode) {
  FileReplacement file(target, mode);
  if (!file.write(bytes) || !file.commit()) return file.error();
  return 0;
}

}  // namespace korvane::platform
