#pragma once
// The analysis of the played output behind the `measure` method: per-ear power and the power in
// eight octave bands, summed over every analysed render pass.
//
// One process-wide object, kept across engine runs. The render thread takes measureLock once,
// blocking, when it starts (to design the band filters for its output rate). While it plays it
// only copies each pass's output into a ring, without a lock; the band filters run over those
// frames when the figures are read (`measure`), so that nobody pays for them while nobody
// measures. The figures are those of analysing every pass as it is played, up to the ring's
// length of frames between two reads (later frames wait for the next read's room).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "audio-common/frame_ring.h"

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

  // Frames the ring keeps until they are analysed (about 11 s at 48 kHz).
  static constexpr std::size_t kPlayedFrames = std::size_t{1} << 19;
  audio::FrameRing played;     // render thread -> the reader of the figures
  std::vector<float> scratch;  // the reader's copy of a piece of the ring

  // With measureLock held, before the render thread plays: analyses what an earlier run left in
  // the ring, then designs the band filters when the rate differs from the current one (two
  // high-pass sections an octave-half below the centre, two low-pass sections an octave-half
  // above). The section states are kept. Allocates the ring on the first call.
  void prepare(std::int32_t outputRate);

  // Render thread, no lock: keeps count played stereo frames for the analysis (what does not fit
  // in the ring is not analysed).
  void record(const float* stereo, std::size_t count) {
    if (rate != 0) played.write(stereo, count);
  }

  // With measureLock held: analyses every frame recorded so far.
  void catchUp();

  // With measureLock held: adds count interleaved stereo frames to the sums.
  void analyse(const float* stereo, std::size_t count);

  // With measureLock held: clears the sums and the frame count (the rate and the filter states
  // stay).
  void clearSums();
};

// The process-wide analysis.
OutputAnalysis& outputAnalysis();

}  // namespace korvane::relay
