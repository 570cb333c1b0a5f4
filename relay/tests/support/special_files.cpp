#include "relay/tests/support/special_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace korvane::relay {

bool makeFifo(const std::filesystem::path& path) { return mkfifo(path.c_str(), 0600) == 0; }

bool returnsWithoutAWriter(const std::filesystem::path& fifo, const std::function<void()>& fn) {
  std::future<void> done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    releaseFifoReaders(fifo);
  done.get();
  return false;
}

void releaseFifoReaders(const std::filesystem::path& fifo) {
  // A reader blocked in open() lets this open succeed; closing gives it end of file.
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
}

}  // namespace korvane::relay
