#pragma once
// The device-independent half of the render thread: pulls processed frames out of the FIFO
// through the drift-corrected resampler, plays silence while the FIFO fills up (at the start and
// after every dry spell), classifies dry spells as underruns or source gaps, and converts the
// stereo result into the device's sample format and channel count. Audio that keeps the FIFO far
// above its target (the start-up cushion, or a pile-up after the output stalled) is dropped once
// a drift-controller window has shown it, so that the delay returns to the target within about
// half a second instead of draining at the controller's limit.
//
// Fed by the capture side in the same wake-up (one thread for the route), a pass writes what the
// FIFO holds while the output's queue still holds something: the mean of the whole queue (the
// FIFO and what the output holds after the pass) is then held at the target and the output's
// queue, only an output that has run empty with nothing to give is a dry spell, and the refill
// after it is taken back to the target as soon as it plays.
//
// Where the output plays in the capture's cycles at the FIFO's rate, capture and output run on
// one clock and the queue cannot drift: once a window's mean queue lies near the target the
// pipeline plays its error off and lands on a whole position (within the controller's limit), and
// from there plays the FIFO through at a ratio of exactly 1 (each output frame is the FIFO frame
// at its position, untouched, in the resampler's own timing; no interpolation), keeping the
// resampler's history as it would. When a window finds the queue far off (a quantum change, a
// lost cycle) the resampler takes over from that position at the controller's ratio, so that the
// ratio leaves 1 without a jump in the output (audio::PlayThrough, which the stream tap's mix
// loop uses as well).
// Elsewhere (on PulseAudio) capture and output keep clocks of their own, hundreds
// of ppm apart, and the resampler interpolates every pass.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio-common/drift_controller.h"
#include "audio-common/play_through.h"
#include "audio-common/resampler.h"
#include "relay/engine_shared.h"
#include "relay/stream_format.h"

namespace korvane::relay {

class RenderPipeline {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kScratchFrames = 16384;
  static constexpr int kTaps = 96;

  // processingRate: FIFO rate; outputRate: device rate; targetFill: FIFO frames the drift
  // controller holds; periodFrames: the device period (fed by the capture side: the output's
  // queue, which a dry output asks for at once); captureDriven: passes follow the capture
  // packets (see above); inCaptureCycle: the output also plays only in the capture's cycles, so
  // that a dry spell leaves no pile-up in the FIFO and the refill is kept whole (a cycle's
  // frames may take several passes). Allocates every buffer.
  void prepare(int processingRate, int outputRate, double targetFill, std::uint32_t periodFrames,
               bool captureDriven = false, bool inCaptureCycle = false);

  struct Pass {
    std::uint32_t frames = 0;    // frames the pass filled: what the caller writes
    std::uint32_t produced = 0;  // frames that came from the FIFO; the rest of the pass is silence
    double sourceFrame =
        -1.0;  // FIFO position of the pass's first output frame (valid when produced > 0)
    bool primed = false;  // playing from the FIFO after this pass
  };

  // One render pass of `frames` stereo frames into out (2 x frames floats). now: the pass's
  // wake time; dt: seconds since the previous pass; queued: output frames the device still holds
  // (capture-driven passes only). Updates underruns, sourceGaps, drift and fifoMinFill in
  // `shared`. A capture-driven pass may produce fewer frames than asked without a dry spell: the
  // caller then writes only `produced` frames. No allocation, no lock, no system call.
  Pass pass(EngineShared& shared, float* out, std::uint32_t frames, Clock::time_point now,
            double dt, std::uint32_t queued = 0);

  // Fed by the capture side: the output's queue (frames) from now on, as prepare's periodFrames
  // (the drift controller holds the whole queue at the target and it).
  void setQueueFrames(std::uint32_t frames);

  double refillThreshold() const { return refillThreshold_; }
  double baseRatio() const { return baseRatio_; }
  // The drift controller's minimum fill of its last finished window (frames; -1 before the first).
  double lastMinFill() const { return controller_.lastMin; }
  bool primed() const { return primed_; }
  // The mean of the whole queue over the last finished window (FIFO frames; -1 before the
  // first), and the controller's target for it.
  double lastMeanQueue() const { return controller_.lastMean; }
  double queueTarget() const { return controller_.target; }
  // Playing the FIFO through at a ratio of exactly 1 (see above).
  bool playingThrough() const { return through_.playing(); }
  // Frames dropped from the FIFO so far because they kept the fill far above the target.
  std::uint64_t shedFrames() const { return shedFrames_; }

 private:
  void initController();
  void shedExcess(audio::FrameRing& fifo);
  // Drops up to count frames from the FIFO, noting them for the source positions; the number
  // dropped.
  std::size_t dropFromFifo(audio::FrameRing& fifo, std::size_t count);

  audio::Resampler resampler_;
  audio::DriftController controller_;
  audio::PlayThrough through_;  // used in the capture's cycle at the FIFO's rate only
  std::vector<float> scratch_;
  int processingRate_ = 48000;
  double baseRatio_ = 1.0;
  double targetFill_ = 0.0;
  double refillThreshold_ = 0.0;
  double shedAbove_ = 0.0;
  double shedKeep_ = 0.0;
  std::uint64_t shedFrames_ = 0;
  std::uint64_t lastShed_ = 0;  // frames of the latest shed
  double shedMark_ = 0.0;       // frames pulled when it happened
  bool ranDry_ = false;         // a dry spell happened in this run
  bool captureDriven_ = false;
  bool inCaptureCycle_ = false;
  bool mayPlayThrough_ = false;  // in the capture's cycle at the FIFO's rate
  std::uint32_t periodFrames_ = 0;
  bool firstWindowDone_ = false;  // the start-up cushion has been looked at
  bool primed_ = false;
  bool starved_ = false;
  Clock::time_point starvedAt_{};
  double totalPulled_ = 0.0;  // frames pushed into the resampler (shed frames not counted)
};

// Frames a shared-mode pass writes: tops the device buffer up to one and a quarter periods (0 when
// it holds that much already). Exclusive streams always write one period.
std::uint32_t renderFramesToWrite(bool exclusive, std::uint32_t periodFrames,
                                  std::uint32_t bufferFrames, std::uint32_t queued);

// Writes count stereo frames into a device buffer of `channels` channels: a one-channel device
// gets the mean of both ears, channels 0 and 1 get left and right, further channels silence.
// Values are clamped to -1..1. Int24 is packed in three bytes; an unsupported type leaves dst
// untouched (the engine run refuses such formats).
void convertToDevice(const float* stereo, std::size_t count, int channels, SampleType sampleType,
                     unsigned char* dst);

}  // namespace korvane::relay
