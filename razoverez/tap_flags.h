#pragma once
// The process-wide control values of the stream tap. Every value but startNs is written by an
// atomic exchange and read by an atomic load; none is guarded by a lock.
#include <atomic>
#include <cstdint>

namespace korvane::razoverez {

struct TapFlags {
  std::atomic<bool> stop{false};  // set by signals, "quit", --seconds and shutdown; never cleared
  std::atomic<bool> peakShield{true};     // the mix's peak limiter runs
  std::atomic<float> limitMinGain{1.0f};  // lowest limiter gain since the last JSON status line
  std::atomic<bool> silent{false};        // output buffers are released flagged silent
  std::atomic<bool> paused{false};        // the output carries zeros
  std::atomic<int> cueLift{0};            // 0..100
  std::atomic<std::int64_t> startNs{0};   // steady-clock start, written once before the sources run
};

// The steady clock in nanoseconds: the clock of every time inside the stream tap.
std::int64_t steadyNowNs();

}  // namespace korvane::razoverez
