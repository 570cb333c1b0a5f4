#include "razoverez/mix_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio-common/audio_bounds.h"
#include "razoverez/tap_flags.h"

namespace korvane::razoverez {

std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void addSource(SourceList& sources, std::string name, std::uint32_t pid, bool includeTree) {
  auto source = std::make_unique<MixSource>();
  source->name = std::move(name);
  source->pid = pid;
  source->includeTree = includeTree;
  sources.push_back(std::move(source));
}

void sizeRing(MixSource& source) { source.ring.reset(kRingCapacityFrames, kChannels); }

std::uint64_t ringFill(const MixSource& source) { return source.ring.fill(); }

std::uint64_t ringSpace(const MixSource& source) { return source.ring.room(); }

void writeRing(MixSource& source, const float* frames, std::uint64_t count) {
  source.ring.write(frames, static_cast<std::size_t>(count));
}

std::uint64_t readRing(MixSource& source, float* destination, std::uint64_t count) {
  return source.ring.read(destination, static_cast<std::size_t>(count));
}

void raisePeak(MixSource& source, float value) {
  float seen = source.peak.load(std::memory_order_relaxed);
  while (value > seen && !source.peak.compare_exchange_weak(seen, value)) {
  }
}

float sanitizeAndMeasure(float* samples, std::size_t count) {
  audio::boundSamples(samples, count);
  float largest = 0.0f;
  for (std::size_t i = 0; i < count; ++i) largest = std::max(largest, std::fabs(samples[i]));
  return largest;
}

float measureIfSound(const float* samples, std::size_t count) {
  float largest = 0.0f;
  bool sound = true;
  for (std::size_t i = 0; i < count; ++i) {
    const float a = std::fabs(samples[i]);
    // Not a number and infinity both fail the comparison.
    sound &= a <= audio::kMaxSampleMagnitude;
    largest = std::max(largest, a);
  }
  return sound ? largest : -1.0f;
}

}  // namespace korvane::razoverez
