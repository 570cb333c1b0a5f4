#pragma once
// The record one engine run shares with its capture and render threads.
//
// Every figure is atomic. Sums and counters have a single writer (one of the two threads) that
// adds with atomic read-modify-write operations, and the monitor takes them once a second with
// atomic exchanges, so nothing is counted twice or lost except a sample that lands between the
// take of a sum and the take of its count (it then belongs to the next second).
#include <atomic>
#include <cstdint>

#include "audio-common/frame_ring.h"

namespace korvane::relay {

struct EngineShared {
  audio::FrameRing fifo;  // processed stereo frames, capture thread -> render thread

  // Timestamp of the latest timestamped capture packet, written under a sequence counter:
  // timestampSeq is odd while the capture thread updates the pair.
  std::atomic<std::uint32_t> timestampSeq{0};
  // Frames captured before that packet, less the frames the full FIFO refused: the FIFO position
  // of the packet's first frame once the signal chain has passed it on.
  std::atomic<std::uint64_t> timestampFrame{0};
  std::atomic<std::uint64_t> timestampQpc{0};  // its performance-counter position, 100-ns units

  std::atomic<double> latencySum{0.0};
  std::atomic<double> latencyMin{1e9};
  std::atomic<double> latencyMax{-1e9};
  std::atomic<std::int32_t> latencyCount{0};
  std::atomic<double> fifoMinFill{1e18};
  std::atomic<std::uint64_t> capturedFrames{0};
  std::atomic<std::int32_t> sourceGaps{0};
  std::atomic<std::int32_t> overflows{0};
  std::atomic<std::int32_t> underruns{0};
  std::atomic<std::int32_t> discontinuities{0};
  std::atomic<float> inputPeak{0.0f};
  std::atomic<double> arrivalSum{0.0};
  std::atomic<std::int32_t> arrivalCount{0};
  std::atomic<double> outputLeadSum{0.0};
  std::atomic<double> fifoMsSum{0.0};
  std::atomic<std::int32_t> renderSampleCount{0};
  std::atomic<double> drift{0.0};
  std::atomic<bool> stopRun{false};
  std::atomic<bool> deviceLost{false};
  // A thread could not start its stream: the run ends as a set-up failure.
  std::atomic<bool> startFailed{false};

  // Back to the start values, with the FIFO sized for one second at the processing rate.
  // Only while neither thread runs.
  void reset(int processingRate);

  // Capture side: publishes a new timestamp pair.
  void publishTimestamp(std::uint64_t frame, std::uint64_t qpc);
  // Render side: reads the pair consistently; false when no consistent read succeeded in
  // `tries` attempts.
  bool readTimestamp(std::uint64_t& frame, std::uint64_t& qpc, int tries = 8) const;
};

// Lock-free helpers for the single-writer figures.
inline void atomicAdd(std::atomic<double>& a, double v) {
  a.fetch_add(v, std::memory_order_relaxed);
}
inline void atomicMin(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
inline void atomicMax(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
inline void atomicMax(std::atomic<float>& a, float v) {
  float cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace korvane::relay
