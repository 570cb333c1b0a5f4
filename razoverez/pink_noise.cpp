/*
 * A generated signal stands in for a captured process: blocks of 480 frames go through the same
 * metering and ring calls as captured audio, until the stop flag is set. At one block per 10 ms
 * this gives the ring's 48000 frames a second.
 */
#include "razoverez/pink_noise.h"

#include <chrono>
#include <thread>
#include <vector>

namespace korvane::razoverez {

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
    // Still -1 only before the first block, so the time is taken once.
    if (source.firstAudioMs.load() < 0)
      source.firstAudioMs.exchange((steadyNowNs() - flags.startNs.load()) / 1000000);
    // The deadline moves in fixed steps, so late wake-ups do not add up; after a delay, blocks
    // follow without sleep until the schedule is met again.
    deadline += std::chrono::milliseconds(10);
    if (deadline > std::chrono::steady_clock::now()) std::this_thread::sleep_until(deadline);
  }
}

}  // namespace korvane::razoverez
