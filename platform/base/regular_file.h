#pragma once
// Reading a file that comes from outside, whole: only a regular file is read. The open never
// waits (a FIFO or a device is refused before any byte is read, so no reader is ever left blocked
// waiting for a writer), and a file above the caller's size bound is refused before it is read;
// one that grows past the bound while it is read is refused too.

#include <cstddef>
#include <string>

namespace korvane::platform {

struct WholeFile {
  enum class Fault { None, System, NotRegular, TooLarge };
  Fault fault = Fault::None;
  int error = 0;      // System: the errno value (EISDIR for a folder)
  std::string bytes;  // None: the file's bytes
  bool ok() const { return fault == Fault::None; }
};

WholeFile readRegularFile(const std::string& path, std::size_t maxBytes);

// A bound for messages: "4 MiB", "64 KiB", "100 bytes".
std::string sizeText(std::size_t bytes);

}  // namespace korvane::platform
