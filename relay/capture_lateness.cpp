#include "relay/capture_lateness.h"

#include <algorithm>

namespace korvane::relay {

namespace {
constexpr CaptureLateness::Ticks kTicksPerSecond = 10'000'000;
constexpr double kMsPerTick = 0.0001;
// How fast the due times' offset may rise after the earliest packets (ms per ms): above what two
// clocks drift apart (a few thousand ppm at worst), far below one late packet's step.
constexpr double kOffsetRise = 0.005;
// A packet this late is no lateness that a margin could cover: the source paused, frames were
// lost without a word, or the machine stalled.
constexpr double kGapMs = 100.0;
// How fast the margin comes down once the late packets that asked for it are older than the
// hold (ms per second).
constexpr double kShrinkMsPerSecond = 0.25;
// What the margin keeps beyond a packet's lateness at least: the output's own turns take it in
// steps (half a period ahead on PulseAudio).
constexpr double kHeadroomMs = 1.0;

// The lateness whose margin (marginFor) is `marginMs`.
double latenessCoveredBy(double marginMs) {
  return marginMs <= 2.0 * kHeadroomMs ? marginMs - kHeadroomMs : marginMs / 2.0;
}
}  // namespace

double CaptureLateness::marginFor(double latenessMs) {
  return latenessMs + std::max(latenessMs, kHeadroomMs);
}

void CaptureLateness::prepare(int rate, double leastMs, double mostMs) {
  rate_ = rate > 0 ? rate : 48000;
  least_ = leastMs;
  most_ = std::max(leastMs, mostMs);
  margin_ = least_;
  latest_ = 0.0;
  worst_ = 0.0;
  worstMargin_ = least_;
  late_ = 0;
  ranOut_ = 0;
  ranOutOnTime_ = 0;
  packets_ = 0;
  marginSum_ = 0.0;
  started_ = false;
  startedBusy_ = false;
  paceStart_ = 0;
  frames_ = 0;
  previous_ = 0;
  lastLate_ = 0;
  anyLate_ = false;
  offsetMs_ = 0.0;
  secondStart_ = 0;
  second_ = 0;
  perSecond_ = {};
}

void CaptureLateness::packet(std::uint32_t frames, Ticks now, bool discontinuity) {
  if (!started_) {
    // The pace starts with the first packet, as if it were on time.
    started_ = true;
    paceStart_ = now;
    previous_ = now;
    secondStart_ = now;
  }
  if (now >= secondStart_ + kTicksPerSecond) closeSecond(now);

  // The arrival less the due time of the packet's last frame, from the pace's start.
  const double since = static_cast<double>(now - std::min(now, paceStart_)) * kMsPerTick;
  const double due = static_cast<double>(frames_) * 1000.0 / rate_;
  frames_ += frames;
  const double offset = since - due;
  const double elapsed = static_cast<double>(now - std::min(now, previous_)) * kMsPerTick;
  previous_ = now;
  offsetMs_ = std::min(offset, offsetMs_ + kOffsetRise * elapsed);
  double lateness = offset - offsetMs_;
  // Frames lost, a pause of the source, or a stall that no margin covers: the pace goes on from
  // this packet (a stall's backlog, which comes right after it, takes the offset back down).
  if (discontinuity || lateness > kGapMs) {
    offsetMs_ = offset;
    lateness = 0.0;
  }

  latest_ = lateness;
  worst_ = std::max(worst_, lateness);
  double& thisSecond = perSecond_[static_cast<std::size_t>(second_ % kHoldSeconds)];
  thisSecond = std::max(thisSecond, lateness);
  if (lateness > margin_) {
    ++late_;
    lastLate_ = now;
    anyLate_ = true;
  }
  margin_ = std::max(margin_, std::min(most_, marginFor(lateness)));
  worstMargin_ = std::max(worstMargin_, margin_);
  ++packets_;
  marginSum_ += margin_;
}

void CaptureLateness::startBusy() {
  startedBusy_ = true;
  margin_ = most_;
  worstMargin_ = std::max(worstMargin_, margin_);
  perSecond_[static_cast<std::size_t>(second_ % kHoldSeconds)] = latenessCoveredBy(margin_);
}

void CaptureLateness::holdWhileBusy() {
  double& thisSecond = perSecond_[static_cast<std::size_t>(second_ % kHoldSeconds)];
  thisSecond = std::max(thisSecond, latenessCoveredBy(margin_));
}

void CaptureLateness::outputRanOut() {
  margin_ = std::min(most_, margin_ + kHeadroomMs);
  double& thisSecond = perSecond_[static_cast<std::size_t>(second_ % kHoldSeconds)];
  thisSecond = std::max(thisSecond, latenessCoveredBy(margin_));
  worstMargin_ = std::max(worstMargin_, margin_);
  ++ranOut_;
  const double sinceLateMs =
      static_cast<double>(previous_ - std::min(previous_, lastLate_)) * kMsPerTick;
  if (!anyLate_ || sinceLateMs > kLateBeforeRunOutMs) ++ranOutOnTime_;
}

void CaptureLateness::closeSecond(Ticks now) {
  // Seconds without packets (the source paused) count as one.
  secondStart_ = now - secondStart_ < 2 * kTicksPerSecond ? secondStart_ + kTicksPerSecond : now;
  ++second_;
  perSecond_[static_cast<std::size_t>(second_ % kHoldSeconds)] = 0.0;
  const double held = *std::max_element(perSecond_.begin(), perSecond_.end());
  const double wanted = std::clamp(marginFor(held), least_, most_);
  margin_ = std::max(wanted, margin_ - kShrinkMsPerSecond);
}

}  // namespace korvane::relay
