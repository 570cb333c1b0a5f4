#pragma once
// RIFF/WAVE reading (PCM 8/16/24/32-bit, IEEE float 32/64-bit, plain or extensible) and writing
// (always 32-bit IEEE float).
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace korvane::relay {

struct WavData {
  std::int32_t sampleRate = 0;
  std::int32_t channels = 0;
  std::vector<float> samples;  // interleaved frames

  std::size_t frames() const {
    return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0;
  }
};

// Sample rates outside this range are refused when a file is read or written.
inline constexpr std::int32_t kMinWavSampleRate = 1000;
inline constexpr std::int32_t kMaxWavSampleRate = 768000;
// Files with more channels are refused when they are read.
inline constexpr std::int32_t kMaxWavChannels = 64;

// Reads a WAV file's samples a piece at a time, with the same rules and messages as readWav.
// Float samples that are not finite numbers (NaN, infinities) are read as 0, finite ones beyond
// the chain's bound (kMaxSampleMagnitude, far above full scale) as that bound.
class WavReader {
 public:
  // Opens path and reads its chunk layout. False with *error set when the file cannot be used.
  bool open(const std::string& path, std::string* error = nullptr);

  std::int32_t sampleRate() const { return sampleRate_; }
  std::int32_t channels() const { return channels_; }
  std::uint64_t frames() const { return frames_; }

  // Reads up to maxFrames of the frames not read yet into dst (interleaved floats) and returns the
  // number read: 0 at the end. False with *error set when the file cannot be read any more.
  bool read(float* dst, std::size_t maxFrames, std::size_t& got, std::string* error = nullptr);
  // Reads every frame not read yet into samples (interleaved). False with *error set when the
  // file cannot be read any more.
  bool readAll(std::vector<float>& samples, std::string* error = nullptr);

 private:
  std::string path_;
  std::ifstream file_;
  std::int32_t sampleRate_ = 0;
  std::int32_t channels_ = 0;
  std::uint32_t formatTag_ = 0;
  std::uint32_t bits_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t done_ = 0;
  std::vector<unsigned char> raw_;
};

// Reads path (bytes handed to the file stream unchanged) into out. On failure returns false and
// sets *error (when given); out is then not to be used.
bool readWav(const std::string& path, WavData& out, std::string* error = nullptr);

// Creates or truncates path and writes data as a 32-bit float WAV (44-byte header for 1 or 2
// channels, 68-byte extensible header for more). False with *error set when it fails.
bool writeWav(const std::string& path, const WavData& data, std::string* error = nullptr);

// The 44-byte float header of a file of frames frames. The size fields are capped so that they
// never wrap.
std::string wavHeader(std::int32_t sampleRate, std::int32_t channels, std::uint64_t frames);

// Writes wavHeader at offset 0 of file and leaves the position at byte 44.
void writeWavHeader(std::ostream& file, std::int32_t sampleRate, std::int32_t channels,
                    std::uint64_t frames);

}  // namespace korvane::relay
