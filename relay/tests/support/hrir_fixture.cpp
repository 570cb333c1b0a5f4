/*
 * Builds ear responses and writes them as one stereo WAV file per speaker, left ear in the first
 * channel and right ear in the second.
 */
#include "relay/tests/support/hrir_fixture.h"

#include <gtest/gtest.h>

#include "relay/speaker_slots.h"
#include "relay/wav_file.h"

namespace korvane::relay {

namespace fs = std::filesystem;

std::vector<float> impulse(std::size_t length, std::size_t at, float value) {
  std::vector<float> v(length, 0.0f);
  // A position at or past the end leaves the response all zeros.
  if (at < length) v[at] = value;
  return v;
}

void writeHrirFolder(const fs::path& folder, const std::array<EarPair, 8>& pairs, int rate,
                     bool withLfe) {
  fs::create_directories(folder);
  for (int s = 0; s < speaker::kCount; ++s) {
    if (s == speaker::LFE && !withLfe) continue;
    const auto& p = pairs[s];
    // The shorter ear is padded with silence: 64 left and 32 right samples give 64 frames.
    const std::size_t n = std::max(p.left.size(), p.right.size());
    WavData w;
    w.sampleRate = rate;
    w.channels = 2;
    w.samples.assign(2 * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      if (i < p.left.size()) w.samples[2 * i] = p.left[i];
      if (i < p.right.size()) w.samples[2 * i + 1] = p.right[i];
    }
    std::string err;
    const std::string path = (folder / (std::string(speaker::kNames[s]) + ".wav")).string();
    // A failed write leaves this function, so later speakers get no file.
    ASSERT_TRUE(writeWav(path, w, &err)) << err;
  }
}

}  // namespace korvane::relay
