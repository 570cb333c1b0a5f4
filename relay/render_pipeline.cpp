#include "relay/render_pipeline.h"

#include <algorithm>
#include <cstring>

namespace korvane::relay {

namespace {
constexpr int kPhases = 1024;
constexpr double kCutoff = 0.94;
constexpr double kBeta = 11.0;
constexpr double kWindowSeconds = 0.5;
constexpr double kKp = 0.2;
constexpr double kKi = 0.01;
// Fed by the capture side in short periods of its own the whole queue is a few milliseconds: a
// source 1500 ppm off the output (two null sinks of one server came 1000-2000 ppm apart) would take
// the proportional part alone 7.5 ms below the target, and the integral, which alone holds such a
// drift, some 75 s to wind up. Gains that correct half a window's error in the next one keep it
// within 1.5 ms, and the integral winds up within seconds (the window's mean moves little from pass
// to pass).
constexpr double kCaptureDrivenKp = 1.0;
constexpr double kCaptureDrivenKi = 0.25;
constexpr double kLimit = 0.002;
constexpr auto kGapLength = std::chrono::milliseconds(150);
// Audio that holds the FIFO far above its target, which the controller would take many seconds
// to play out at its limit (2 ms per second), is dropped at once, down to kShedKeepMs above the
// target, and the controller takes over from there. The first window of a run drops the start-up
// cushion when its lowest fill stayed more than kShedAboveMs above the target. Later windows
// drop only a pile-up (after the output stalled) that lies beyond what the controller itself
// holds while it follows a drifting clock (its limit over its proportional gain, 10 ms), so
// that a drifting source is never cut. Fed by the capture side, the refill after a dry spell
// goes back to the target on the pass that plays it: its cushion is there to tell a refill from
// a trickle, not to be played out at the controller's limit.
constexpr double kShedAboveMs = 2.0;
// Fed by the capture side, a late wake-up leaves the packets that waited in the FIFO: later
// windows drop what lies beyond what the controller holds for a source 800 ppm off (4 ms; real
// clocks are within a tenth of that), so that such a pile-up does not drain at its limit.
constexpr double kCaptureDrivenPileUpMs = 2.0;
constexpr double kShedKeepMs = 1.0;
// In the capture's cycle at the FIFO's rate the queue cannot drift: the FIFO is played through
// at a ratio of exactly 1 (audio::PlayThrough). A window whose mean queue lies more than
// kSteadyMs off the target lands on it again; one beyond kHandOverMs (a quantum change, a lost
// cycle) goes back to the controller.
constexpr double kHandOverMs = 1.5;
constexpr double kSteadyMs = 0.1;
}  // namespace

void RenderPipeline::prepare(int processingRate, int outputRate, double targetFill,
                             std::uint32_t periodFrames, bool captureDriven, bool inCaptureCycle) {
  captureDriven_ = captureDriven;
  inCaptureCycle_ = captureDriven && inCaptureCycle;
  mayPlayThrough_ = inCaptureCycle_ && processingRate == outputRate;
  through_.prepare(processingRate, kLimit);
  periodFrames_ = periodFrames;
  processingRate_ = processingRate;
  baseRatio_ = static_cast<double>(processingRate) / static_cast<double>(outputRate);
  targetFill_ = targetFill;
  resampler_.prepare(2, kScratchFrames, kTaps, kPhases, kCutoff, kBeta);
  resampler_.ratio = baseRatio_;
  initController();
  scratch_.assign(kScratchFrames * 2, 0.0f);
  // The threshold's 10 ms tell a refill from a trickle. Fed by the capture side, the refill
  // comes in packets, and what a dry output needs is what it plays next and the target.
  refillThreshold_ = periodFrames * baseRatio_ + targetFill + kTaps / 2 +
                     (captureDriven ? 0.0 : processingRate * 0.01);
  shedAbove_ = processingRate * kShedAboveMs * 0.001;
  shedKeep_ = processingRate * kShedKeepMs * 0.001;
  primed_ = false;
  starved_ = false;
  totalPulled_ = 0.0;
  shedFrames_ = 0;
  lastShed_ = 0;
  ranDry_ = false;
  firstWindowDone_ = false;
  shedMark_ = 0.0;
}

void RenderPipeline::setQueueFrames(std::uint32_t frames) {
  if (!captureDriven_ || frames == periodFrames_) return;
  const double change =
      (static_cast<double>(frames) - static_cast<double>(periodFrames_)) * baseRatio_;
  periodFrames_ = frames;
  refillThreshold_ += change;
  controller_.target += change;
}

void RenderPipeline::initController() {
  // Fed by the capture side, the controller holds the whole queue: the FIFO and what the output
  // holds after the pass, at the target and the output's queue. The output's queue cannot be
  // topped up from a FIFO at its target when a packet came late, so the FIFO alone would stay at
  // its target while the output's margin wore away with every late packet.
  const double target =
      captureDriven_ ? targetFill_ + static_cast<double>(periodFrames_) * baseRatio_ : targetFill_;
  // (In the capture's cycle the queue is a graph cycle or more, and the render thread's gains
  // stay.)
  const bool ownPeriods = captureDriven_ && !inCaptureCycle_;
  controller_.prepare(static_cast<double>(processingRate_), target, kWindowSeconds,
                      ownPeriods ? kCaptureDrivenKp : kKp, ownPeriods ? kCaptureDrivenKi : kKi,
                      kLimit);
  controller_.holdMean = captureDriven_;
}

RenderPipeline::Pass RenderPipeline::pass(EngineShared& shared, float* out, std::uint32_t frames,
                                          Clock::time_point now, double dt, std::uint32_t queued) {
  Pass result;
  audio::FrameRing& fifo = shared.fifo;
  resampler_.ratio = through_.ratio((1.0 + controller_.output) * baseRatio_, frames);
  if (!primed_) {
    if (static_cast<double>(fifo.fill()) < refillThreshold_) {
      std::memset(out, 0, static_cast<std::size_t>(frames) * 2 * sizeof(float));
      result.frames = frames;
      return result;
    }
    primed_ = true;
    if (starved_) {
      if (now - starvedAt_ < kGapLength)
        shared.underruns.fetch_add(1, std::memory_order_relaxed);
      else
        shared.sourceGaps.fetch_add(1, std::memory_order_relaxed);
      starved_ = false;
      ranDry_ = true;
    }
    // Fed by the capture side, at the start and after a dry spell back to the target at once:
    // what this pass plays and the target stay, the rest goes (drained at the controller's
    // limit, the start-up cushion would wind its integral up and take the queue below its
    // target afterwards).
    const double keep = static_cast<double>(resampler_.inputNeeded(frames)) + targetFill_;
    const double fill = static_cast<double>(fifo.fill());
    if (captureDriven_ && !inCaptureCycle_ && fill > keep) {
      lastShed_ = dropFromFifo(fifo, static_cast<std::size_t>(fill - keep));
      shedMark_ = totalPulled_;
      firstWindowDone_ = true;
    }
  }

  // Fed by the capture side, a pass that the FIFO cannot fill plays what it has while the output
  // still holds something; the next packet tops the output up again. Only an output that has run
  // empty with nothing to give is a dry spell.
  if (captureDriven_ && queued > 0) {
    const std::size_t held = fifo.fill() + resampler_.filled;
    while (frames > 0 && resampler_.inputNeeded(frames) > fifo.fill()) {
      const double playable =
          (static_cast<double>(held) - resampler_.position - kTaps / 2) / resampler_.ratio;
      const auto fit = static_cast<std::uint32_t>(std::max(playable, 0.0));
      frames = std::min(frames - 1, fit);
    }
  }
  const std::size_t need = resampler_.inputNeeded(frames);
  const std::size_t take = std::min({need, kScratchFrames, fifo.fill()});
  const std::size_t got = fifo.read(scratch_.data(), take);
  resampler_.push(scratch_.data(), got);
  totalPulled_ += static_cast<double>(got);

  // The FIFO position of the pass's first frame: what was pulled before it, plus the frames shed
  // before it (those of the last shed only once the resampler has played what it held then).
  const double first = totalPulled_ - static_cast<double>(resampler_.filled) + resampler_.position;
  result.sourceFrame =
      first + static_cast<double>(first < shedMark_ ? shedFrames_ - lastShed_ : shedFrames_);
  result.produced = static_cast<std::uint32_t>(through_.play(resampler_, out, frames));

  const double fill = static_cast<double>(fifo.fill()) + static_cast<double>(resampler_.filled) -
                      resampler_.position - kTaps / 2;
  // The output's queue in FIFO frames, fed by the capture side (see initController).
  const double outputQueue =
      captureDriven_ ? static_cast<double>(queued + frames) * baseRatio_ : 0.0;
  controller_.update(fill + outputQueue, dt);
  if (controller_.elapsed == 0.0) {  // a window ended (or the pass after it added no time)
    if (result.produced == frames) shedExcess(fifo);
    // Once a window: a later pass that adds no time sees the same window, and it would take the
    // error that a landing has just played off for one still to play off.
    if (mayPlayThrough_ && dt > 0.0 && controller_.lastMean >= 0.0)
      through_.followWindow(controller_, resampler_, controller_.lastMean - controller_.target,
                            kHandOverMs, kSteadyMs);
  }
  shared.drift.store(controller_.output, std::memory_order_relaxed);
  atomicMin(shared.fifoMinFill, fill);
  if (result.produced < frames) {
    starvedAt_ = now;
    starved_ = true;
    primed_ = false;
    // Fed by the capture side the clocks drift apart as before the dry spell: the integral,
    // which holds that drift, stays.
    const double integral = controller_.integral;
    initController();
    if (captureDriven_ && !inCaptureCycle_) controller_.integral = integral;
    std::memset(out + static_cast<std::size_t>(result.produced) * 2, 0,
                static_cast<std::size_t>(frames - result.produced) * 2 * sizeof(float));
  }
  result.primed = primed_;
  result.frames = frames;
  return result;
}

std::size_t RenderPipeline::dropFromFifo(audio::FrameRing& fifo, std::size_t count) {
  std::size_t drop = std::min(count, fifo.fill());
  const std::size_t wanted = drop;
  while (drop > 0) {
    const std::size_t got = fifo.read(scratch_.data(), std::min(drop, kScratchFrames));
    if (got == 0) break;
    drop -= got;
  }
  shedFrames_ += wanted - drop;
  return wanted - drop;
}

void RenderPipeline::shedExcess(audio::FrameRing& fifo) {
  // On the output's own events the refill's cushion stays once the FIFO has run dry: it gives a
  // machine that could not keep up its margin back (or an output whose period grew, as a
  // PipeWire graph's quantum does), and the controller drains it slowly.
  const double cushion = ranDry_ && !captureDriven_ ? refillThreshold_ - targetFill_ : 0.0;
  const double excess = controller_.lastMin - controller_.target - cushion;
  if (controller_.lastMin < 0.0) return;
  const bool startUp = !firstWindowDone_;
  firstWindowDone_ = true;
  const double pileUp = captureDriven_ ? processingRate_ * kCaptureDrivenPileUpMs * 0.001
                                       : processingRate_ * kLimit / kKp;
  const double above = startUp ? shedAbove_ : shedAbove_ + pileUp;
  if (excess <= above) return;
  const std::size_t shed = dropFromFifo(fifo, static_cast<std::size_t>(excess - shedKeep_));
  lastShed_ = shed;
  shedMark_ = totalPulled_;  // the resampler's held frames come before the gap
  controller_.shed(static_cast<double>(shed));
}

std::uint32_t renderFramesToWrite(bool exclusive, std::uint32_t periodFrames,
                                  std::uint32_t bufferFrames, std::uint32_t queued) {
  if (exclusive) return periodFrames;
  const std::uint32_t want = periodFrames + periodFrames / 4;
  if (queued >= want || queued >= bufferFrames) return 0;
  return std::min(bufferFrames - queued, want - queued);
}

void convertToDevice(const float* stereo, std::size_t count, int channels, SampleType sampleType,
                     unsigned char* dst) {
  if (channels <= 0) return;
  if (channels == 2 && sampleType == SampleType::Float32) {
    // The usual output: float stereo, the frames as they are, clamped (a loop the compiler
    // vectorises).
    for (std::size_t k = 0; k < 2 * count; ++k) {
      const float v = std::clamp(stereo[k], -1.0f, 1.0f);
      std::memcpy(dst + k * 4, &v, 4);
    }
    return;
  }
  const auto ch = static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i < count; ++i) {
    const float l = stereo[2 * i];
    const float r = stereo[2 * i + 1];
    for (std::size_t c = 0; c < ch; ++c) {
      float v = channels == 1 ? (l + r) * 0.5f : c == 0 ? l : c == 1 ? r : 0.0f;
      v = std::clamp(v, -1.0f, 1.0f);
      const std::size_t k = i * ch + c;
      switch (sampleType) {
        case SampleType::Float32:
          std::memcpy(dst + k * 4, &v, 4);
          break;
        case SampleType::Int16: {
          const auto s = static_cast<std::int16_t>(v * 32767.0f);
          std::memcpy(dst + k * 2, &s, 2);
          break;
        }
        case SampleType::Int24: {
          const auto s = static_cast<std::int32_t>(static_cast<double>(v) * 8388607.0);
          dst[k * 3] = static_cast<unsigned char>(s & 0xFF);
          dst[k * 3 + 1] = static_cast<unsigned char>((s >> 8) & 0xFF);
          dst[k * 3 + 2] = static_cast<unsigned char>((s >> 16) & 0xFF);
          break;
        }
        case SampleType::Int32: {
          const auto s = static_cast<std::int32_t>(static_cast<double>(v) * 2147483647.0);
          std::memcpy(dst + k * 4, &s, 4);
          break;
        }
        case SampleType::Unsupported:
        default:
          break;
      }
    }
  }
}

}  // namespace korvane::relay
