#pragma once
// The float WAV files the benchmark tools read (self-contained: the tools are built apart from the
// project).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct Wav {
  int rate = 0, channels = 0;
  std::vector<float> samples;
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Reads 32-bit float WAV files (plain or extensible), the only kind the benchmark tools are given.
inline bool readFloatWav(const std::string& path, Wav& w) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4))
    return false;
  std::size_t pos = 12;
  int bits = 0;
  bool data = false;
  while (pos + 8 <= d.size()) {
    std::uint32_t size;
    std::memcpy(&size, &d[pos + 4], 4);
    const std::size_t usable = std::min<std::size_t>(size, d.size() - pos - 8);
    if (!std::memcmp(&d[pos], "fmt ", 4) && usable >= 16) {
      std::uint16_t ch, b;
      std::uint32_t rate;
      std::memcpy(&ch, &d[pos + 10], 2);
      std::memcpy(&rate, &d[pos + 12], 4);
      std::memcpy(&b, &d[pos + 22], 2);
      w.channels = ch;
      w.rate = static_cast<int>(rate);
      bits = b;
    } else if (!std::memcmp(&d[pos], "data", 4)) {
      w.samples.resize(usable / 4);
      std::memcpy(w.samples.data(), &d[pos + 8], w.samples.size() * 4);
      data = true;
    }
    pos += 8 + usable + (usable & 1);
  }
  return data && bits == 32 && w.channels > 0;
}
