#pragma once
// The analysis of the played output behind the `measure` method: per-ear power and the power in
// eight octave bands, summed over every analysed render pass.
//
// One process-wide object, kept across engine runs. The render thread takes measureLock once,
// blocking, when it starts (to design the band filters for its output rate) and afterwards only
// tries it; a pass that finds the lock busy is not analysed.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace korvane::relay {

struct AnalysisSection {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double z1 = 0.0, z2 = 0.0;
};

struct OutputAnalysis {
  static constexpr int kBands = 8;
  static constexpr double kBandHz[kBands] = {63, 125, 250, 500, 1000, 2000, 4000, 8000};

  std::mutex measureLock;
  std::int32_t rate =
      0;  // output rate the band filters are designed for; 0 before the first render thread
  double sumSqL = 0.0, sumSqR = 0.0;
  double bandSumL[kBands] = {};
  double bandSumR[kBands] = {};
  std::uint64_t frames = 0;
  AnalysisSection filters[2][kBands][4];  // ear, band, section

  // With measureLock held: designs the band filters when the rate differs from the current one
  // (two high-pass sections an octave-half below the centre, two low-pass sections an
  // octave-half above). The section states are kept.
  void prepare(std::int32_t outputRate);

  // With measureLock held: adds count interleaved stereo frames to the sums.
  void analyse(const float* stereo, std::size_t count);

  // With measureLock held: clears the sums and the frame count (the rate and the filter states
  // stay).
  void clearSums();
};

// The process-wide analysis.
OutputAnalysis& outputAnalysis();

}  // namespace korvane::relay
