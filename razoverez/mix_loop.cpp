#include "razoverez/mix_loop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

namespace korvane::razoverez {

namespace {

constexpr std::size_t kResamplerInput = 4864;

// The time the device takes to play frames, in nanoseconds.
std::int64_t playTimeNs(UINT32 frames) {
  return static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / kRate);
}

// The first source's resampler builds the filter table; the others share it (it is the same
// for all, and one copy stays in the cache where one per source would not).
void initResampler(audio::Resampler& r, const audio::Resampler* model) {
  if (model) {
    r.prepareLike(*model, kResamplerInput);
  } else {
    r.prepare(kChannels, kResamplerInput, 96, 1024, 0.94, 11);
  }
}
void initDrift(audio::DriftController& d) { d.prepare(48000, 480, 0.5, 0.2, 0.01, 0.002); }
void initThrough(MixSource& source) {
  source.through.prepare(kRate, source.drift.limit);
  source.judge =
      SameClockJudge(kRate, MixLoop::kSameClockPpm, MixLoop::kHandOverMs * kRate / 1000.0,
                     MixLoop::kSteadyMs * kRate / 1000.0);
  source.playedOff = 0.0;
}

}  // namespace

audio::BiquadCoeffs designCueLift(int stage, double sampleRate, int cueLift) {
  const double c = std::clamp(cueLift, 0, 100);
  if (stage == 0) return audio::designBiquad(audio::kPeaking, sampleRate, 2500.0, 1.0, 0.04 * c);
  return audio::designBiquad(audio::kPeaking, sampleRate, 5000.0, 1.2, 0.025 * c);
}

MixLoop::MixLoop(const MixOutput& output, SourceList& sources, TapFlags& flags,
                 StatusWriter& status, std::function<std::int64_t()> clock)
    : output_(output), sources_(sources), flags_(flags), status_(status), clock_(std::move(clock)) {
  const std::size_t frames = output_.bufferFrames;
  mixBuffer_.assign(frames * kChannels, 0.0f);
  sourceBlock_.assign(frames * kChannels, 0.0f);
  limitLeft_.assign(frames, 0.0f);
  limitRight_.assign(frames, 0.0f);
  mixLimiter_.prepare(kRate, -1.0, 120.0);
  const audio::Resampler* model = nullptr;
  for (auto& source : sources_) {
    initResampler(source->resampler, model);
    model = &source->resampler;
    initDrift(source->drift);
    initThrough(*source);
  }
  lastPassNs_ = clock_();
  meter_.nextStatusNs = flags_.startNs.load() + 1000000000;
}

void MixLoop::run() {
  if (flags_.stop.load()) return;
  while (runPass() == Pass::more) {
    if (restNs_ > 0) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(restNs_));
      rested_ = true;
    }
  }
}

MixLoop::Pass MixLoop::runPass() {
  auto next = [this] { return flags_.stop.load() ? Pass::stop : Pass::more; };
  restNs_ = 0;
  UINT32 queued = 0;
  // After a rest the device most likely has room already: then the pass runs without a wait.
  const bool room = std::exchange(rested_, false) &&
                    SUCCEEDED(output_.client->GetCurrentPadding(&queued)) && queued < kSkipLevel;
  if (!room) {
    const DWORD waited = WaitForSingleObject(output_.bufferEvent, kDeviceWaitMs);
    if (waited != WAIT_OBJECT_0) {
      // A wait that fails at once (not a time-out) must not spin the processor.
      if (waited != WAIT_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return next();
    }
    queued = 0;
    output_.client->GetCurrentPadding(&queued);
  }
  if (queued >= kSkipLevel) {
    restNs_ = playTimeNs(std::min(queued, kQueueLevel) - kWakeLevel);
    return next();
  }
  const UINT32 level = std::min(kQueueLevel, output_.bufferFrames);
  // A device reporting more queued frames than its buffer (or a buffer of 0) gets nothing.
  if (queued >= level) return next();
  const UINT32 blockFrames = level - queued;

  const std::int64_t now = clock_();
  const double dt = static_cast<double>(now - lastPassNs_) * 1e-9;
  lastPassNs_ = now;

  std::fill_n(mixBuffer_.begin(), std::size_t{blockFrames} * kChannels, 0.0f);
  for (auto& source : sources_) mixSource(*source, blockFrames, now, dt);

  float* mix = mixBuffer_.data();
  if (flags_.peakShield.load()) {
    splitStereo(mix, limitLeft_.data(), limitRight_.data(), blockFrames);
    const float lowest = mixLimiter_.process(limitLeft_.data(), limitRight_.data(), blockFrames);
    joinStereo(limitLeft_.data(), limitRight_.data(), mix, blockFrames);
    if (lowest < flags_.limitMinGain.load()) flags_.limitMinGain.exchange(lowest);
  }
  const std::size_t samples = std::size_t{blockFrames} * kChannels;
  if (flags_.paused.load()) std::fill_n(mix, samples, 0.0f);
  clipSamples(mix, samples);
  measure(blockFrames);

  BYTE* data = nullptr;
  if (FAILED(output_.render->GetBuffer(blockFrames, &data)) || data == nullptr)
    return Pass::refused;
  meter_.outFrames += blockFrames;
  restNs_ = playTimeNs(level - std::min(level, kWakeLevel));
  std::memcpy(data, mix, samples * sizeof(float));
  output_.render->ReleaseBuffer(blockFrames, flags_.silent.load() ? AUDCLNT_BUFFERFLAGS_SILENT : 0);
  status_.write(now, meter_);
  return next();
}

void MixLoop::mixSource(MixSource& source, UINT32 blockFrames, std::int64_t now, double dt) {
  if (!source.primed) {
    if (ringFill(source) < kPrimingLevel) return;
    source.primed = true;
    source.resampler.reset();
    initDrift(source.drift);
    initThrough(source);
    if (source.dry) {
      if (now - source.dryAtNs < kDrySpellNs) {
        ++source.underruns;
      } else {
        ++source.gaps;
      }
      source.dry = false;
    }
  }
  audio::Resampler& r = source.resampler;
  r.ratio = source.through.ratio(1.0 + source.drift.output, blockFrames);
  const std::uint64_t want = std::min<std::uint64_t>(r.inputNeeded(blockFrames), kPullLimit);
  readRingInto(source, r, want);
  const std::size_t produced = source.through.play(r, sourceBlock_.data(), blockFrames);

  const double buffered = static_cast<double>(ringFill(source)) + static_cast<double>(r.filled) -
                          r.position - static_cast<double>(r.taps / 2);
  const double integralBefore = source.drift.integral;
  source.drift.update(buffered, dt);
  if (source.drift.elapsed == 0.0) {  // a window ended (or the pass after it added no time)
    if (produced == blockFrames) shedPileUp(source);
    // Once a window: a later pass that adds no time sees the same window.
    if (dt > 0.0) followClock(source, integralBefore, now);
  }

  float* block = sourceBlock_.data();
  if (source.cueLiftApplies) {
    const int c = flags_.cueLift.load();
    if (c != source.eqDesignedFor) {
      const audio::BiquadCoeffs s0 = designCueLift(0, kRate, c);
      const audio::BiquadCoeffs s1 = designCueLift(1, kRate, c);
      source.cueLiftEq[0].design(s0);
      source.cueLiftEq[1].design(s0);
      source.cueLiftEq[2].design(s1);
      source.cueLiftEq[3].design(s1);
      source.eqDesignedFor = c;
    }
    if (c > 0) runCueLift(source.cueLiftEq, block, produced);
  }

  addScaled(mixBuffer_.data(), block, source.gain.load(), produced * kChannels);

  if (produced < blockFrames) {
    source.primed = false;
    source.dryAtNs = now;
    source.dry = true;
  }
}

void MixLoop::shedPileUp(MixSource& source) {
  audio::DriftController& d = source.drift;
  if (d.lastMin < 0.0) return;
  // Only what lies beyond the cushion of a priming counts as piled up; then all of it above the
  // target goes.
  const double excess = d.lastMin - d.target;
  if (excess - static_cast<double>(kPrimingLevel - kTargetFill) <= kShedAboveFrames) return;
  const std::uint64_t shed =
      dropFromRing(source, static_cast<std::uint64_t>(excess - kShedKeepFrames));
  d.shed(static_cast<double>(shed));
  // A landing on its way would play off what is gone.
  if (shed > 0) source.through.reset();
}

void MixLoop::followClock(MixSource& source, double integralBefore, std::int64_t now) {
  audio::DriftController& d = source.drift;
  audio::PlayThrough& through = source.through;
  if (d.lastMin < 0.0) return;
  const double error = d.lastMin - d.target;
  const double seconds = static_cast<double>(now) * 1e-9;
  if (through.engaged()) {
    // Played through, the windows' lowest fills show late packets, steps and the landings, not
    // a drift: they leave the controller's integral as it was, and its correction is unused.
    d.integral = integralBefore;
    d.output = 0.0;
    const double played = source.playedOff - through.landingLeft();  // by the landings ended
    const SameClockJudge::Verdict v =
        source.judge.window(error, played, seconds, through.playing());
    if (v.drift) {
      // The controller's ratio from where the resampler is, its integral holding the drift
      // that the landings played off.
      through.reset();
      d.output = std::clamp(v.driftPpm * 1e-6, -d.limit, d.limit);
      d.integral = d.output / d.ki;
      return;
    }
    if (v.land) {
      through.land(source.resampler, v.frames);
      source.playedOff += through.landingLeft();
    }
    return;
  }
  // On the controller's ratio: a source whose controller holds no drift and whose fill lies
  // near its target lands on it and is played through from there.
  if (std::fabs(d.ki * d.integral) > kSameClockPpm * 1e-6 ||
      std::fabs(error) * 1000.0 / kRate > kHandOverMs)
    return;
  through.land(source.resampler, error);
  source.judge.start(error, seconds);
  source.playedOff = through.landingLeft();
  d.output = 0.0;
}

void MixLoop::measure(UINT32 blockFrames) {
  if (!bandMeter_.designed()) bandMeter_.design(kRate);
  bandMeter_.run(mixBuffer_.data(), blockFrames, meter_.outSumSq, meter_.bandSumSq);
}

}  // namespace korvane::razoverez
