#include "razoverez/same_clock_judge.h"

#include <algorithm>
#include <cmath>

namespace korvane::razoverez {

void SameClockJudge::start(double error, double seconds) {
  previous_ = error;
  smoothed_ = error;
  blockSum_ = 0.0;
  blockWindows_ = 0;
  blockFrom_ = seconds;
  haveMean_ = false;
  moves_ = 0;
}

SameClockJudge::Verdict SameClockJudge::window(double error, double playedOff, double seconds,
                                               bool canLand) {
  Verdict v;
  const double excess = error + playedOff;
  // One window far off (a step, or a burst of late packets) moves it by a share of the
  // hand-over error at most: a step is played off by the rule for far errors below.
  smoothed_ += kSmoothing * std::clamp(excess - smoothed_, -handOverFrames_, handOverFrames_);

  blockSum_ += excess;
  ++blockWindows_;
  if (seconds - blockFrom_ >= kBlockSeconds) {
    const double mean = blockSum_ / blockWindows_;
    const double at = 0.5 * (blockFrom_ + seconds);
    if (haveMean_) {
      const double move = mean - lastMean_;
      const double bound = sameClockPpm_ * 1e-6 * rate_ * (at - lastAt_);
      if (std::fabs(move) <= bound) {
        moves_ = 0;
      } else if (moves_ > 0 && (move > 0.0) == (lastMean_ > movesFrom_)) {
        ++moves_;
      } else {
        moves_ = 1;
        movesFrom_ = lastMean_;
        movesFromAt_ = lastAt_;
      }
      if (moves_ >= kDriftMoves) {
        v.drift = true;
        v.driftPpm = (mean - movesFrom_) / (rate_ * (at - movesFromAt_)) * 1e6;
        return v;
      }
    }
    haveMean_ = true;
    lastMean_ = mean;
    lastAt_ = at;
    blockSum_ = 0.0;
    blockWindows_ = 0;
    blockFrom_ = seconds;
  }

  const double previous = previous_;
  previous_ = error;
  if (!canLand) return v;
  if (error * previous > 0.0 && std::fabs(error) > handOverFrames_ &&
      std::fabs(previous) > handOverFrames_) {
    // Far off two windows in a row (a step, or a long run of late packets): played off at once,
    // by what both show.
    v.land = true;
    v.frames = std::fabs(error) < std::fabs(previous) ? error : previous;
    smoothed_ = excess;
  } else if (std::fabs(smoothed_ - playedOff) > steadyFrames_) {
    v.land = true;
    v.frames = smoothed_ - playedOff;
  }
  return v;
}

}  // namespace korvane::razoverez
