/*
 * Keeps a WAV file of 32-bit float samples and a text file of event lines side by side. A
 * successful open writes a 44-byte header for an empty recording; after it, write and note append
 * through stdio and mark the recording dirty. The header's two size fields lag behind the samples
 * until flush or the destructor rewrites them from the frame count.
 */
#include "platform/audio/sim_recording.h"

#include <cerrno>
#include <cstring>

namespace korvane::audio::sim {

namespace {

void put32(unsigned char* p, std::uint32_t v) {
  // Low byte first whatever the host's byte order: 36 becomes 24 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

Recording::~Recording() {
  if (wav_) {
    updateHeader();
    std::fclose(wav_);
  }
  if (events_) std::fclose(events_);
}

bool Recording::open(const std::string& path, int channels, std::uint32_t rate,
                     std::string& error) {
  wav_ = std::fopen(path.c_str(), "wb");
  if (!wav_) {
    error = "cannot write the recording \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  const std::string eventsPath = path + ".events";
  events_ = std::fopen(eventsPath.c_str(), "wb");
  if (!events_) {
    error = "cannot write \"" + eventsPath + "\": " + std::strerror(errno);
    std::fclose(wav_);
    // Null here makes isOpen report false and keeps the destructor from closing the same file
    // twice.
    wav_ = nullptr;
    return false;
  }
  channels_ = channels;
  unsigned char header[44] = {};
  std::memcpy(header, "RIFF", 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, 3);  // IEEE float
  put16(header + 22, static_cast<std::uint16_t>(channels));
  put32(header + 24, rate);
  // Bytes per second: 48000 Hz in stereo gives 48000 x 2 x 4 = 384000, with 8 bytes a frame below.
  put32(header + 28, rate * static_cast<std::uint32_t>(channels) * 4);
  put16(header + 32, static_cast<std::uint16_t>(channels * 4));
  put16(header + 34, 32);
  std::memcpy(header + 36, "data", 4);
  put32(header + 4, 36);
  std::fwrite(header, 1, sizeof header, wav_);
  std::fflush(wav_);
  return true;
}

void Recording::write(const float* frames, std::size_t count) {
  if (!wav_ || count == 0) return;
  std::fwrite(frames, sizeof(float) * static_cast<std::size_t>(channels_), count, wav_);
  frames_ += count;
  dirty_ = true;
}

void Recording::note(const std::string& line) {
  if (!events_) return;
  std::fputs(line.c_str(), events_);
  std::fputc('\n', events_);
  dirty_ = true;
}

void Recording::updateHeader() {
  // Sizes are capped so that they never wrap; a recording of that size is far beyond any test.
  const std::uint64_t data = frames_ * static_cast<std::uint64_t>(channels_) * 4;
  const auto capped = static_cast<std::uint32_t>(data > 0xFFFFFFD0u ? 0xFFFFFFD0u : data);
  unsigned char size[4];
  const long end = std::ftell(wav_);
  // The RIFF size also counts the 36 header bytes after it; at the cap the sum is 0xFFFFFFF4,
  // which still fits.
  put32(size, capped + 36);
  std::fseek(wav_, 4, SEEK_SET);
  std::fwrite(size, 1, 4, wav_);
  put32(size, capped);
  std::fseek(wav_, 40, SEEK_SET);
  std::fwrite(size, 1, 4, wav_);
  // Without this the next write would start at byte 44 and overwrite the oldest samples.
  std::fseek(wav_, end, SEEK_SET);
}

void Recording::flush() {
  if (!dirty_) return;
  dirty_ = false;
  if (wav_) {
    updateHeader();
    std::fflush(wav_);
  }
  if (events_) std::fflush(events_);
}

}  // namespace korvane::audio::sim
