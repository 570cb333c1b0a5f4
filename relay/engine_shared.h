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
  std::atomic<std::uint32_t> timestampSeq;
  // Frames captured before that packet, less the frames the full FIFO refused: the FIFO position
  // of the packet's first frame once the signal chain has passed it on.
  std::atomic<std::uint64_t> timestampFrame;
  std::atomic<std::uint64_t> timestampQpc;  // its performance-counter position, 100-ns units

  std::atomic<double> latencySum;
  std::atomic<double> latencyMin;
  std::atomic<double> latencyMax;
  std::atomic<std::int32_t> latencyCount;
  std::atomic<double> fifoMinFill;
  std::atomic<std::uint64_t> capturedFrames;
  std::atomic<std::int32_t> sourceGaps;
  std::atomic<std::int32_t> overflows;
  std::atomic<std::int32_t> underruns;
  std::atomic<std::int32_t> discontinuities;
  std::atomic<float> inputPeak;
  std::atomic<double> arrivalSum;
  std::atomic<std::int32_t> arrivalCount;
  std::atomic<double> outputLeadSum;
  std::atomic<double> fifoMsSum;
  std::atomic<std::int32_t> renderSampleCount;
  std::atomic<double> drift;
  std::atomic<bool> stopRun;
  std::atomic<bool> deviceLost;
  // A thread could not start its stream: the run ends as a set-up failure.
  std::atomic<bool> startFailed;
  // A route that follows its late packets asks the monitor to look at the processors once a
  // second (cpu_busy.h), off the audio thread; the monitor raises processorsBusy after a second
  // in which they were all busy, and the route takes it down as it holds its margin.
  std::atomic<bool> watchProcessors;
  std::atomic<bool> processorsBusy;

  // Every figure and flag at its start value (written in resetFigures alone); the FIFO empty.
  EngineShared() { resetFigures(); }

  // Back to the start values, with the FIFO sized for one second at the processing rate.
  // Only while neither thread runs.
  void reset(int processingRate);

  // Capture side: publishes a new timestamp pair.
  void publishTimestamp(std::uint64_t frame, std::uint64_t qpc);
  // Render side: reads the pair consistently; false when no consistent read succeeded in
  // `tries` attempts.
  bool readTimestamp(std::uint64_t& frame, std::uint64_t& qpc, int tries = 8) const;

 private:
  void resetFigures();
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
