/*
 * Stereo frames travel here from a source's thread to the mix loop through that source's ring, and
 * blocks are measured for the peak meter. A producer such as the pink noise thread runs
 * sanitizeAndMeasure on a block, gives the result to raisePeak and then calls writeRing. The mix
 * loop takes frames out with readRing, readRingInto or dropFromRing, which differ only in where
 * the frames go.
 */
#include "razoverez/mix_source.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "audio-common/audio_bounds.h"
#include "audio-common/cpu_features.h"
#include "razoverez/tap_flags.h"

namespace korvane::razoverez {

std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void addSource(SourceList& sources, std::string name, std::uint32_t pid, bool includeTree) {
  // Held by pointer so the object keeps its address when the list grows: the source threads run on
  // references to it.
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

std::uint64_t readRingInto(MixSource& source, audio::Resampler& resampler, std::uint64_t count) {
  return source.ring.readWith(
      static_cast<std::size_t>(count),
      [&](const float* frames, std::size_t n) { resampler.push(frames, n); });
}

std::uint64_t dropFromRing(MixSource& source, std::uint64_t count) {
  // The empty callback lets the frames leave the ring without being copied.
  return source.ring.readWith(static_cast<std::size_t>(count), [](const float*, std::size_t) {});
}

void raisePeak(MixSource& source, float value) {
  float seen = source.peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop compares against the newest peak and ends once
  // that is at least value. A NaN compares false and leaves the peak alone.
  while (value > seen && !source.peak.compare_exchange_weak(seen, value)) {
  }
}

namespace {

// Eight samples side by side, in one vector: each lane keeps its own largest magnitude and whether
// all of its samples were sound. The largest of the lanes is the largest of all (a maximum of
// magnitudes does not depend on the order).
using Floats = float __attribute__((vector_size(32)));
using Ints = std::int32_t __attribute__((vector_size(32)));
constexpr std::size_t kLanes = sizeof(Floats) / sizeof(float);

}  // namespace

float sanitizeAndMeasure(float* samples, std::size_t count) {
  audio::boundSamples(samples, count);
  return measureIfSound(samples, count);
}

KORVANE_AVX2_CLONES float measureIfSound(const float* samples, std::size_t count) {
  Floats largest = {};
  // All bits set: a comparison yields all ones or zero per lane, so one bad sample clears its lane
  // for good.
  Ints sound = ~Ints{};
  const Floats bound = Floats{} + audio::kMaxSampleMagnitude;
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    Floats x;
    // Copied bytewise because samples need not be aligned to 32 bytes.
    std::memcpy(&x, samples + i, sizeof x);
    // Clearing the sign bit gives the magnitude of all eight samples at once.
    const Floats a = reinterpret_cast<Floats>(reinterpret_cast<Ints>(x) & 0x7fffffff);
    // Not a number and infinity both fail the comparison.
    sound &= a <= bound;
    largest = a > largest ? a : largest;
  }
  float top = 0.0f;
  bool allSound = true;
  for (std::size_t l = 0; l < kLanes; ++l) {
    top = largest[l] > top ? largest[l] : top;
    allSound &= sound[l] != 0;
  }
  // The tail that fills no vector: of 19 samples, 16 went through the lanes and 3 are left. With
  // count 0 both loops are skipped and the answer is 0.
  for (; i < count; ++i) {
    const float a = std::fabs(samples[i]);
    allSound &= a <= audio::kMaxSampleMagnitude;
    top = a > top ? a : top;
  }
  return allSound ? top : -1.0f;
}

}  // namespace korvane::razoverez
