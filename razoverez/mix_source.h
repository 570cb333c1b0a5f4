#pragma once
// One source of the stream mix: what identifies it, its gain, the ring through which its own
// thread hands frames to the mix loop, the meters of the status line and the mix loop's own
// per-source state.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio-common/biquad.h"
#include "audio-common/drift_controller.h"
#include "audio-common/frame_ring.h"
#include "audio-common/play_through.h"
#include "audio-common/resampler.h"
#include "razoverez/same_clock_judge.h"

namespace korvane::razoverez {

// Every ring holds one second at 48000 Hz, stereo.
inline constexpr std::size_t kRingCapacityFrames = 48000;
inline constexpr int kChannels = 2;
inline constexpr double kRate = 48000.0;

// A biquad section run as y = b0 x + z1; z1 = b1 x - a1 y + z2; z2 = b2 x - a2 y, in double, with a
// float in and out. A new design replaces the coefficients and keeps the state.
struct BiquadSection {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double z1 = 0.0, z2 = 0.0;

  void design(const audio::BiquadCoeffs& c) {
    b0 = c.b0;
    b1 = c.b1;
    b2 = c.b2;
    a1 = c.a1;
    a2 = c.a2;
  }
  float run(float in) {
    const double x = in;
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return static_cast<float>(y);
  }
};

struct MixSource {
  std::string name;
  bool cueLiftApplies = false;
  BiquadSection cueLiftEq[4];  // stage 0 left, stage 0 right, stage 1 left, stage 1 right
  std::int32_t eqDesignedFor = -1;
  std::uint32_t pid = 0;  // 0: the test source
  bool includeTree = true;
  std::atomic<float> gain{1.0f};

  audio::FrameRing ring;  // never sized: holds nothing and takes nothing
  std::thread thread;

  std::atomic<bool> ok{false};
  std::atomic<float> peak{0.0f};
  std::atomic<std::uint64_t> framesCaptured{0};
  std::atomic<std::int64_t> firstAudioMs{-1};

  // The mix loop's own state (main thread only).
  audio::Resampler resampler;
  audio::DriftController drift;
  // At a ratio of exactly 1 while the source keeps the output's clock (see MixLoop).
  audio::PlayThrough through;
  SameClockJudge judge;    // set up by the mix loop
  double playedOff = 0.0;  // ring frames the landings since the play-through began play off
  bool primed = false;
  std::int64_t dryAtNs = 0;
  bool dry = false;
  std::int64_t underruns = 0;
  std::int64_t gaps = 0;
};

using SourceList = std::vector<std::unique_ptr<MixSource>>;

// Appends a new source with these values and every other field at its initial value.
void addSource(SourceList& sources, std::string name, std::uint32_t pid, bool includeTree);

// Sizes the source's ring (one second, stereo, all zeros). Before its thread starts.
void sizeRing(MixSource& source);

std::uint64_t ringFill(const MixSource& source);
std::uint64_t ringSpace(const MixSource& source);
// Source thread only: takes min(count, ringSpace) frames, drops the rest.
void writeRing(MixSource& source, const float* frames, std::uint64_t count);
// Mix loop only: copies min(count, ringFill) of the oldest frames and answers how many.
std::uint64_t readRing(MixSource& source, float* destination, std::uint64_t count);
// Mix loop only: readRing into the resampler, straight from the ring (Resampler::push of the
// frames where they lie); answers how many frames left the ring.
std::uint64_t readRingInto(MixSource& source, audio::Resampler& resampler, std::uint64_t count);
// Mix loop only: readRing without a destination, the frames dropped; answers how many.
std::uint64_t dropFromRing(MixSource& source, std::uint64_t count);

// Raises the source's peak to value when larger, without undoing a concurrent take (which leaves
// 0.0 in it).
void raisePeak(MixSource& source, float value);

// The largest absolute sample of count samples. Samples that are not finite are set to 0 in place
// first, and huge ones held at the bound of audio::boundSamples: one bad sample must not poison
// the filters and meters downstream.
float sanitizeAndMeasure(float* samples, std::size_t count);

// The largest absolute sample of count samples, read only; -1 when one of them is not finite or
// beyond the bound of audio::boundSamples (then the samples need sanitizeAndMeasure first).
float measureIfSound(const float* samples, std::size_t count);

}  // namespace korvane::razoverez
