#pragma once
// The mix loop: paced by the output device, it pulls every source's frames from its ring,
// brings them to the output clock, applies the cue lift and the gains, adds them up, runs the
// peak shield, the pause and the clip, measures the left channel and hands the block over.
#include <cstdint>
#include <functional>
#include <vector>

#include "audio-common/biquad.h"
#include "audio-common/limiter.h"
#include "platform/audio/audio_client.h"
#include "razoverez/band_meter.h"
#include "razoverez/mix_arithmetic.h"
#include "razoverez/mix_source.h"
#include "razoverez/tap_flags.h"
#include "razoverez/tap_status.h"

namespace korvane::razoverez {

// The two stages of the cue lift: a peak at 2500 Hz (q 1.0, +0.04 dB per step) and one at
// 5000 Hz (q 1.2, +0.025 dB per step); cueLift is held to 0..100.
audio::BiquadCoeffs designCueLift(int stage, double sampleRate, int cueLift);

// The format of every stream of the tap, output and captures: 48000 Hz, stereo, 32-bit float.
inline WAVEFORMATEX tapStreamFormat() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.nAvgBytesPerSec = 384000;
  f.nBlockAlign = 8;
  f.wBitsPerSample = 32;
  f.cbSize = 0;
  return f;
}

// The started output stream that the loop writes to.
struct MixOutput {
  IAudioClient* client = nullptr;
  IAudioRenderClient* render = nullptr;
  HANDLE bufferEvent = nullptr;
  UINT32 bufferFrames = 0;
};

class MixLoop {
 public:
  static constexpr DWORD kDeviceWaitMs = 200;
  static constexpr UINT32 kSkipLevel = 480;
  static constexpr UINT32 kQueueLevel = 720;
  static constexpr std::uint64_t kPrimingLevel = 1440;
  static constexpr std::uint64_t kPullLimit = 4800;
  static constexpr std::int64_t kDrySpellNs = 150000000;
  // The ring fill the drift controller holds (the lowest of each half second).
  static constexpr double kTargetFill = 480;
  // A pile-up (after an output stall, or a source's backlog) is dropped at once when a window's
  // lowest fill stays more than this above the target and the priming's cushion (which the
  // controller drains itself): 2 ms beyond what the controller holds for a drifting clock (its
  // limit over its gain, 10 ms). It is dropped down to kShedKeepFrames above the target, and
  // the controller takes over from there.
  static constexpr double kShedAboveFrames = 96 + 480;
  static constexpr double kShedKeepFrames = 48;
  // After a pass the loop rests until the device's queue has drained to this level (6 ms): a
  // pass that tops the queue up to 720 frames is then followed by the next about a mix beat
  // later, instead of one pass for every few requests of the device with most of them finding
  // nothing to do. After a rest the pass looks at the queue first and runs at once when it has
  // room; only when it has none (a device that plays in whole periods, or stalls) does it wait
  // for the device's event, which then sets the beat again.
  static constexpr UINT32 kWakeLevel = 288;
  // A source whose clock keeps the output's (a program of the output's own sound server, or of
  // a device on the same clock) needs no resampling: when the drift controller holds no more
  // than kSameClockPpm of drift for it and a window finds the ring within kHandOverMs of its
  // target, the source is played through at a ratio of exactly 1 (audio::PlayThrough: each
  // output frame is the ring's frame, untouched). Its errors are played off by short landings
  // within the controller's limit (SameClockJudge): one beyond kHandOverMs in two windows in a
  // row at once (a step, as when the server changes its latency), and a smaller one once the
  // fill, smoothed over a few windows, stays more than kSteadyMs off (one late packet lowers
  // the lowest fill of its window alone; the server's timing creeps and comes back). The
  // windows leave the controller's integral as it was meanwhile: what they show is lateness and
  // landings, not drift. A drift shows as what the landings play off growing one way without
  // end; then the controller's ratio takes over again from where the resampler is, its integral
  // holding that drift.
  static constexpr double kSameClockPpm = 50;
  static constexpr double kHandOverMs = 1.5;
  static constexpr double kSteadyMs = 1.0;

  // clock gives the steady-clock time in nanoseconds (tests pass a simulated one). Sets
  // everything up: buffers, limiter, each source's resampler and drift controller, the meter.
  MixLoop(const MixOutput& output, SourceList& sources, TapFlags& flags, StatusWriter& status,
          std::function<std::int64_t()> clock = steadyNowNs);

  enum class Pass { more, stop, refused };
  // One pass; stop once TapFlags.stop is seen after it, refused when the device gave no buffer.
  Pass runPass();
  // Passes until stop is set or the device refuses a buffer (none when stop is already set),
  // resting between them as restNs says.
  void run();
  // How long the loop rests after the last pass before it waits on the device again (0: none).
  std::int64_t restNs() const { return restNs_; }

  const OutputMeter& meter() const { return meter_; }

 private:
  void mixSource(MixSource& source, UINT32 blockFrames, std::int64_t now, double dt);
  void measure(UINT32 blockFrames);
  // At the end of a drift window: drops what piled up in the source's ring far above its target.
  void shedPileUp(MixSource& source);
  // At the end of a drift window: plays the source through at a ratio of 1 while its clock keeps
  // the output's, and hands it back to the controller when it does not.
  // integralBefore: the controller's integral before the window that just ended; now: the
  // pass's time.
  void followClock(MixSource& source, double integralBefore, std::int64_t now);

  MixOutput output_;
  SourceList& sources_;
  TapFlags& flags_;
  StatusWriter& status_;
  std::function<std::int64_t()> clock_;

  std::vector<float> mixBuffer_, sourceBlock_, limitLeft_, limitRight_;
  audio::Limiter mixLimiter_;
  BandMeter bandMeter_;
  std::int64_t lastPassNs_ = 0;
  std::int64_t restNs_ = 0;
  bool rested_ = false;  // run() rested after the last pass
  OutputMeter meter_;
};

}  // namespace korvane::razoverez
