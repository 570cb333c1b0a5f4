/*
 * Sets the shared record to its start values and carries the capture timestamp pair between
 * threads without a lock. The writer makes the sequence odd, stores both values and makes it even
 * again. The reader keeps a pair only when the same even count stands before and after its two
 * loads.
 */
#include "relay/engine_shared.h"

namespace korvane::relay {

void EngineShared::reset(int processingRate) {
  // A negative rate would become a huge size in the cast, so it is passed on as 0.
  fifo.reset(static_cast<std::size_t>(processingRate > 0 ? processingRate : 0), 2);
  resetFigures();
}

void EngineShared::resetFigures() {
  timestampSeq.store(0);
  timestampFrame.store(0);
  timestampQpc.store(0);
  latencySum.store(0.0);
  // The minimum starts high and the maximum low, so that the first ordinary sample replaces both.
  latencyMin.store(1e9);
  latencyMax.store(-1e9);
  latencyCount.store(0);
  fifoMinFill.store(1e18);
  capturedFrames.store(0);
  sourceGaps.store(0);
  overflows.store(0);
  underruns.store(0);
  discontinuities.store(0);
  inputPeak.store(0.0f);
  arrivalSum.store(0.0);
  arrivalCount.store(0);
  outputLeadSum.store(0.0);
  fifoMsSum.store(0.0);
  renderSampleCount.store(0);
  drift.store(0.0);
  stopRun.store(false);
  deviceLost.store(false);
  startFailed.store(false);
  watchProcessors.store(false);
  processorsBusy.store(false);
}

void EngineShared::publishTimestamp(std::uint64_t frame, std::uint64_t qpc) {
  timestampSeq.fetch_add(1, std::memory_order_relaxed);  // odd: update in progress
  // Orders the odd count before the new values: a reader that picks up one of them then fails its
  // second look at the sequence.
  std::atomic_thread_fence(std::memory_order_release);
  timestampFrame.store(frame, std::memory_order_relaxed);
  timestampQpc.store(qpc, std::memory_order_relaxed);
  timestampSeq.fetch_add(1, std::memory_order_release);  // even again
}

bool EngineShared::readTimestamp(std::uint64_t& frame, std::uint64_t& qpc, int tries) const {
  for (int i = 0; i < tries; ++i) {
    const std::uint32_t before = timestampSeq.load(std::memory_order_acquire);
    if (before & 1u) continue;
    const std::uint64_t f = timestampFrame.load(std::memory_order_relaxed);
    const std::uint64_t q = timestampQpc.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (timestampSeq.load(std::memory_order_relaxed) == before) {
      frame = f;
      qpc = q;
      return true;
    }
  }
  return false;
}

}  // namespace korvane::relay
