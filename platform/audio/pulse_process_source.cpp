#include "platform/audio/pulse_process_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvane::audio::pulse {

namespace {
constexpr std::size_t kNoLow = std::numeric_limits<std::size_t>::max();
// The clock follower: a correction of kFollowGain per second of error, plus kFollowIntegral per
// second of error held for a second, within +-kFollowLimit. Its input, the lowest fill of half
// a second, wanders by a few frames only where a delivery is a period, so it can follow
// briskly: a 1000 ppm clock moves the point by 2 ms at most before the integral takes it over.
constexpr double kFollowGain = 0.5, kFollowIntegral = 0.1, kFollowLimit = 0.002;

// Adds count samples to mix, four at a time (each sum the same as one at a time).
void addInto(float* mix, const float* samples, std::size_t count) {
  using Quad = float __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Quad sum, add;
    std::memcpy(&sum, mix + i, sizeof sum);
    std::memcpy(&add, samples + i, sizeof add);
    sum += add;
    std::memcpy(mix + i, &sum, sizeof sum);
  }
  for (; i < count; ++i) mix[i] += samples[i];
}
}  // namespace

ProcessSourceBuffer::ProcessSourceBuffer(std::uint32_t channels, std::uint32_t period,
                                         std::size_t maxBurst, std::size_t capacity)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      period_(std::max<std::uint32_t>(period, 1)),
      maxBurst_(maxBurst),
      capacity_(std::max(capacity, 2 * period_ + maxBurst)),
      maxSlack_(4 * period_),
      data_(capacity_ * channels_, 0.0f),
      slack_(period_),
      low_(kNoLow) {}

void ProcessSourceBuffer::clear() {
  begin_ = 0;
  fill_ = 0;
  primed_ = false;
  low_ = kNoLow;
  windowMixed_ = 0;
  dryFor_ = -1;
  resumedLate_ = false;
  followIntegral_ = 0.0;
  clockOffset_ = 0.0;
}

void ProcessSourceBuffer::followClock(std::size_t low, std::size_t mixed) {
  if (burst_ > period_) {  // deliveries of a quantum: the lowest point says little of the clock
    followIntegral_ = 0.0;
    clockOffset_ = 0.0;
    return;
  }
  const double rate = 100.0 * static_cast<double>(period_);  // a period is 10 ms
  const double error = (static_cast<double>(low) - static_cast<double>(slack_)) / rate;
  const double seconds = static_cast<double>(mixed) / rate;
  const double integral = followIntegral_ + error * seconds;
  const double u = kFollowGain * error + kFollowIntegral * integral;
  // Integrates only within the limit or while the error pulls back (no wind-up).
  if (std::fabs(u) < kFollowLimit || (u > 0) != (error > 0)) followIntegral_ = integral;
  clockOffset_ = std::clamp(kFollowGain * error + kFollowIntegral * followIntegral_, -kFollowLimit,
                            kFollowLimit);
}

void ProcessSourceBuffer::dropOldest(std::size_t frames) {
  frames = std::min(frames, fill_);
  begin_ = (begin_ + frames) % capacity_;
  fill_ -= frames;
  shed_ += frames;
}

void ProcessSourceBuffer::append(const float* data, std::size_t frames) {
  if (frames == 0) return;
  if (dryFor_ >= 0) {
    // Sound again soon after the source ran dry: its delivery came late, not its sound ended.
    if (static_cast<std::size_t>(dryFor_) <= maxBurst_ + period_) {
      slack_ = std::min(slack_ + period_, maxSlack_);
      resumedLate_ = true;
    }
    dryFor_ = -1;
  }
  const std::size_t ch = channels_;
  if (frames >= capacity_) {  // far behind: only the newest frames are kept
    if (data) data += (frames - capacity_) * ch;
    shed_ += fill_ + (frames - capacity_);
    frames = capacity_;
    begin_ = 0;
    fill_ = 0;
  } else if (fill_ + frames > capacity_) {
    dropOldest(fill_ + frames - capacity_);
  }
  // The frames go in behind the held ones, on round past the end of the storage.
  const std::size_t at = (begin_ + fill_) % capacity_;
  const std::size_t first = std::min(frames, capacity_ - at);
  if (data) {
    std::memcpy(data_.data() + at * ch, data, first * ch * sizeof(float));
    std::memcpy(data_.data(), data + first * ch, (frames - first) * ch * sizeof(float));
  } else {
    std::fill_n(data_.data() + at * ch, first * ch, 0.0f);
    std::fill_n(data_.data(), (frames - first) * ch, 0.0f);
  }
  fill_ += frames;
}

void ProcessSourceBuffer::noteDelivery(std::uint64_t got, std::uint64_t due) {
  if (got == 0) return;
  // A late delivery says how late the server was (the slack took that), not how much it sends.
  if (resumedLate_) {
    resumedLate_ = false;
    return;
  }
  // Follows a larger burst at once, a smaller one slowly. A mix that came late takes in more,
  // but no more than the time it was late brought.
  const std::size_t piece = static_cast<std::size_t>(
      std::min<std::uint64_t>(got > due ? got - due : 0, static_cast<std::uint64_t>(maxBurst_)));
  if (piece > burst_)
    burst_ = piece;
  else
    burst_ -= (burst_ - piece) / 16;
}

std::size_t ProcessSourceBuffer::mixInto(float* mix, std::size_t n) {
  if (n == 0) return 0;
  if (!primed_) {
    if (fill_ < n + margin()) {
      if (dryFor_ >= 0) dryFor_ += static_cast<std::int64_t>(n);
      return 0;
    }
    // Held far beyond the margin (a start on a large delivery): what the lag bound below would
    // shed later goes now, before the source is heard again, but for a period beyond the margin
    // (the burst learnt so far may fall short of the largest piece still to come).
    if (fill_ > n + margin() + 2 * period_) dropOldest(fill_ - n - margin() - period_);
    primed_ = true;
    low_ = kNoLow;
    windowMixed_ = 0;
  }
  const std::size_t k = std::min(fill_, n);
  const std::size_t first = std::min(k, capacity_ - begin_);
  addInto(mix, data_.data() + begin_ * channels_, first * channels_);
  addInto(mix + first * channels_, data_.data(), (k - first) * channels_);
  begin_ = (begin_ + k) % capacity_;
  fill_ -= k;
  if (k < n) ++dryRuns_;
  // A mix that comes just before the delivery it usually follows, and is a few frames longer
  // than the period the source held, finds it a few frames short: the delivery is not late, and
  // building the margin up again would cut a hole of the whole margin for those few frames. The
  // source goes on (the few frames are silent) and the lowest point below says so to the clock.
  if (k < n && (k < period_ || n - k > period_ / 8)) {
    primed_ = false;
    dryFor_ = static_cast<std::int64_t>(n - k);
    return k;
  }
  // The lag, judged at the lowest point over fifty periods (half a second) and at least four
  // deliveries: a server that sends a quantum at a time leaves out a period now and then and
  // makes up for it with a larger piece later.
  low_ = std::min(low_, fill_);
  windowMixed_ += k;
  if (windowMixed_ >= std::max(50 * period_, 4 * (burst_ + period_))) {
    // The lowest point wanders by a few hundred frames as the server's and the mix's wake-ups
    // drift against each other, and a start on a delivery holds up to a delivery more than the
    // margin: only a lowest point two periods above the slack is shed, down to half a period
    // above it.
    std::size_t low = low_;
    if (low > slack_ + 2 * period_) {
      const std::size_t excess = low - slack_ - period_ / 2;
      dropOldest(excess);
      low -= excess;
    }
    followClock(low, windowMixed_);
    low_ = kNoLow;
    windowMixed_ = 0;
  }
  return k;
}

}  // namespace korvane::audio::pulse
