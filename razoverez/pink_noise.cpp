#include "razoverez/pink_noise.h"

#include <chrono>
#include <thread>
#include <vector>

namespace korvane::razoverez {

double PinkNoise::white() {
  x = 1664525u * x + 1013904223u;
  return static_cast<double>(x >> 8) / 8388608.0 - 1.0;
}

float PinkNoise::next() {
  const double w = white();
  b[0] = 0.99886 * b[0] + w * 0.0555179;
  b[1] = 0.99332 * b[1] + w * 0.0750759;
  b[2] = 0.969 * b[2] + w * 0.153852;
  b[3] = 0.8665 * b[3] + w * 0.3104856;
  b[4] = 0.55 * b[4] + w * 0.5329522;
  b[5] = -0.7616 * b[5] - w * 0.016898;
  const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
  b[6] = w * 0.115926;
  return static_cast<float>(pink * 0.002);
}

void PinkNoise::fill(float* interleaved, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    const float s = next();
    interleaved[2 * i] = s;
    interleaved[2 * i + 1] = s;
  }
}

void pinkNoiseThread(MixSource& source, TapFlags& flags) {
  std::vector<float> block(kPinkBlockFrames * kChannels, 0.0f);
  auto deadline = std::chrono::steady_clock::now();
  source.ok.exchange(true);
  PinkNoise noise;
  while (!flags.stop.load()) {
    noise.fill(block.data(), kPinkBlockFrames);
    // The test source meters like every source, so the status shows its real level.
    raisePeak(source, sanitizeAndMeasure(block.data(), block.size()));
    writeRing(source, block.data(), kPinkBlockFrames);
    source.framesCaptured.fetch_add(kPinkBlockFrames);
    if (source.firstAudioMs.load() < 0)
      source.firstAudioMs.exchange((steadyNowNs() - flags.startNs.load()) / 1000000);
    deadline += std::chrono::milliseconds(10);
    if (deadline > std::chrono::steady_clock::now()) std::this_thread::sleep_until(deadline);
  }
}

}  // namespace korvane::razoverez
