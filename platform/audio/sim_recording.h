#pragma once
// A render recording of the simulated world: a 32-bit float WAV file that grows while the device
// plays, kept valid on disk after every write, and a companion FILE.events with one JSON object
// a line (origin, stream starts and stops, underruns, losses).
#include <cstdint>
#include <cstdio>
#include <string>

namespace korvane::audio::sim {

class Recording {
 public:
  Recording() = default;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  ~Recording();

  bool open(const std::string& path, int channels, std::uint32_t rate, std::string& error);
  bool isOpen() const { return wav_ != nullptr; }
  // Appends interleaved frames (channels floats each).
  void write(const float* frames, std::size_t count);
  // Appends one line to the events file.
  void note(const std::string& line);
  // Makes both files complete on disk.
  void flush();
  std::uint64_t frames() const { return frames_; }

 private:
  void updateHeader();

  std::FILE* wav_ = nullptr;
  std::FILE* events_ = nullptr;
  int channels_ = 0;
  std::uint64_t frames_ = 0;
  bool dirty_ = false;
};

}  // namespace korvane::audio::sim
