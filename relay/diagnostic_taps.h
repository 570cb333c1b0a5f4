#pragma once
// Where the capture thread hands its signals to a diagnostic recording.
//
// While `tap` is set the capture thread writes every converted input packet whose channel count
// equals `channels` into inputRing, and every processed stereo block into outputRing. The
// recording side sizes both rings and sets `channels` before it raises `tap`, and drains the rings
// on its own thread; the capture thread never waits for it (a full ring drops what does not fit).
#include <atomic>

#include <nlohmann/json.hpp>

#include "audio-common/frame_ring.h"

namespace korvane::relay {

struct DiagnosticTaps {
  std::atomic<bool> tap{false};
  std::atomic<int> channels{2};
  audio::FrameRing inputRing;   // capture input, `channels` channels
  audio::FrameRing outputRing;  // processed stereo
};

// The process-wide taps.
DiagnosticTaps& diagnosticTaps();

// Hands one second's statistics to a running diagnostic recording. Called by the engine run's
// monitor while it holds the ServiceStatus lock.
void appendStats(const nlohmann::json& stats);

}  // namespace korvane::relay
