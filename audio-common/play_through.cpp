#include "audio-common/play_through.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvane::audio {

namespace {
// A landing position this near a whole one is taken as it (the sum of a pass's ratios leaves
// rounding far below that).
constexpr double kWholeEnough = 1e-6;
}  // namespace

void PlayThrough::prepare(double rate, double limit) {
  rate_ = rate;
  limit_ = limit;
  reset();
}

void PlayThrough::reset() {
  landing_ = false;
  playThrough_ = false;
  landedInWindow_ = false;
  landingLeft_ = 0.0;
}

double PlayThrough::ratio(double controllerRatio, std::uint32_t frames) const {
  if (playThrough_) return 1.0;
  if (!landing_ || frames == 0) return controllerRatio;
  return 1.0 + std::clamp(landingLeft_ / frames, -limit_, limit_);
}

std::size_t PlayThrough::play(Resampler& r, float* out, std::size_t frames) {
  const std::size_t produced = playThrough_ ? copyThrough(r, out, frames) : r.process(out, frames);
  if (landing_) landed(r, produced);
  return produced;
}

void PlayThrough::landed(Resampler& r, std::size_t produced) {
  landingLeft_ -= static_cast<double>(produced) * (r.ratio - 1.0);
  if (std::fabs(landingLeft_) > kWholeEnough) return;
  const double whole = std::round(r.position);
  if (std::fabs(r.position - whole) > kWholeEnough) {
    landingLeft_ = whole - r.position;  // (not expected: rounding)
    return;
  }
  r.position = whole;
  landing_ = false;
  playThrough_ = true;
  landedInWindow_ = true;
}

void PlayThrough::followWindow(DriftController& c, const Resampler& r, double error,
                               double handOverMs, double steadyMs) {
  const double errorMs = std::fabs(error) * 1000.0 / rate_;
  if (errorMs > handOverMs) {
    // From where it is the resampler plays on at the controller's ratio (its integral holds
    // this window's error alone, as it was held at none before).
    playThrough_ = false;
    landing_ = false;
    return;
  }
  // The clocks are one: there is no drift to hold.
  c.integral = 0.0;
  c.output = 0.0;
  // A window in which a landing ran shows part of its error still: the next one is looked at.
  const bool settled = !landing_ && !landedInWindow_;
  landedInWindow_ = false;
  if (!settled || (playThrough_ && errorMs <= steadyMs)) return;
  land(r, error);
}

void PlayThrough::land(const Resampler& r, double error) {
  // Played off as fewer (more) FIFO frames, to a whole position.
  const double frac = r.position - std::floor(r.position);
  landingLeft_ = std::round(frac + error) - frac;
  playThrough_ = false;
  landing_ = true;
}

std::size_t PlayThrough::copyThrough(Resampler& r, float* out, std::size_t frames) {
  // At a ratio of 1 from a whole position the resampler's filter for each output frame is its
  // table's first row, centred on the history frame at the position: played through, that frame
  // itself. As many frames as the resampler would give from its history.
  const auto half = static_cast<std::size_t>(r.taps / 2);
  const auto at = static_cast<std::size_t>(r.position);
  const std::size_t readable = r.filled > at + half ? r.filled - at - half : 0;
  const std::size_t n = std::min(frames, readable);
  const auto ch = static_cast<std::size_t>(r.channels);
  if (n > 0) std::memcpy(out, &r.history[at * ch], n * ch * sizeof(float));
  r.position += static_cast<double>(n);
  r.process(out, 0);  // lets go of the history frames no later output needs
  return n;
}

}  // namespace korvane::audio
