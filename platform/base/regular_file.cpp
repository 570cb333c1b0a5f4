/*
 * Opens the path without waiting, checks the opened descriptor, and then reads up to the caller's
 * bound. Because fstat looks at the descriptor and not the path, the file checked is the one read,
 * even if the path is replaced meanwhile.
 */
#include "platform/base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/held_fd.h"

namespace korvane::platform {
namespace {

WholeFile failed(WholeFile::Fault fault, int error = 0) {
  WholeFile out;
  out.fault = fault;
  out.error = error;
  return out;
}

}  // namespace

WholeFile readRegularFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO without a writer would wait here for one.
  HeldFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return failed(WholeFile::Fault::System, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(WholeFile::Fault::System, errno);
  if (S_ISDIR(st.st_mode)) return failed(WholeFile::Fault::System, EISDIR);
  if (!S_ISREG(st.st_mode)) return failed(WholeFile::Fault::NotRegular);
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return failed(WholeFile::Fault::TooLarge);
  }
  WholeFile out;
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // The size from fstat is a first guess; the loop runs until read answers 0. With a bound of 100
  // and a 100-byte file, the buffer grows to 101 and one more byte is asked for: an answer of 0 is
  // the end, 1 makes done 101 and the file too large.
  for (;;) {
    // One byte past the bound is asked for, so that a file that grew is noticed.
    if (done == out.bytes.size()) out.bytes.resize(std::min(done + 65536, maxBytes + 1));
    ssize_t n = ::read(fd.get(), out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(WholeFile::Fault::System, errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (done > maxBytes) return failed(WholeFile::Fault::TooLarge);
  }
  out.bytes.resize(done);
  return out;
}

std::string sizeText(std::size_t bytes) {
  // Zero divides evenly by both units, so it is kept out and gives "0 bytes"; 1536 is no whole KiB
  // and stays "1536 bytes".
  if (bytes != 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace korvane::platform
