#pragma once
// Playing a FIFO through at a ratio of exactly 1 where its writer and its reader keep one clock.
// Once a drift-controller window finds the fill it holds near the target, the error is played
// off by a landing (the resampler plays ahead or behind, within the controller's limit, until
// the error is gone and its position is whole), and from there each output frame is the FIFO
// frame at the resampler's position, copied from its history, untouched and in the resampler's
// own timing: no interpolation. A window more than a steady error off lands again; one beyond
// a hand-over error (a lost cycle, a changed period) hands over to the controller's ratio from
// the position where the resampler is, so that the ratio leaves 1 without a jump in the output.
//
// Used around one Resampler and its DriftController: ratio() before the pass's pull, play()
// instead of Resampler::process, and when a window of the controller ended followWindow() (or
// land() and reset() by a rule of the caller's own).
#include <cstddef>
#include <cstdint>

#include "audio-common/drift_controller.h"
#include "audio-common/resampler.h"

namespace korvane::audio {

class PlayThrough {
 public:
  // rate: the FIFO's frames per second; limit: the most a landing plays ahead or behind per
  // output frame (the controller's limit). Back to the controller's ratio.
  void prepare(double rate, double limit);
  // Back to the controller's ratio, as after prepare.
  void reset();

  // Playing through at a ratio of exactly 1 from a whole position.
  bool playing() const { return playThrough_; }
  // Playing through or on the way there: the ratio is not the controller's.
  bool engaged() const { return playThrough_ || landing_; }
  // FIFO frames the landing on its way has yet to play off (behind: < 0); 0 when none is.
  double landingLeft() const { return landing_ ? landingLeft_ : 0.0; }

  // The resampler's ratio for a pass of frames output frames: controllerRatio, exactly 1 while
  // playing through, or on the way to a whole position before that.
  double ratio(double controllerRatio, std::uint32_t frames) const;
  // The pass's output: what the resampler plays from its history (at most frames), copied from
  // it while playing through; the frames produced.
  std::size_t play(Resampler& r, float* out, std::size_t frames);
  // After a window of the controller whose measure (its mean, or its lowest fill) lies
  // error frames from its target, for a FIFO whose writer keeps its reader's clock: lands on
  // the target when the error is within handOverMs (the clocks are one: the controller's
  // correction is cleared) and, while playing through, beyond steadyMs; hands over to the
  // controller when it is beyond handOverMs.
  void followWindow(DriftController& c, const Resampler& r, double error, double handOverMs,
                    double steadyMs);
  // Plays error frames off (fewer FIFO frames when it is positive, more when negative) on the
  // way to a whole position, and then plays through.
  void land(const Resampler& r, double error);

 private:
  // After a pass that played produced frames while landing: one that played the error off to
  // a whole position starts the play-through.
  void landed(Resampler& r, std::size_t produced);
  // At a ratio of exactly 1 from a whole position: what the resampler would play there (as many
  // frames, from the same position), copied from its history; the history left as it would.
  static std::size_t copyThrough(Resampler& r, float* out, std::size_t frames);

  double rate_ = 48000.0;
  double limit_ = 0.002;
  bool landing_ = false;         // on the way to a whole position
  bool playThrough_ = false;     // at a ratio of exactly 1 from a whole position
  bool landedInWindow_ = false;  // a landing ended in the current window
  double landingLeft_ = 0.0;     // FIFO frames the landing has yet to play ahead (behind: < 0)
};

}  // namespace korvane::audio
