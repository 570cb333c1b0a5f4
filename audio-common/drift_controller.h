#pragma once

namespace korvane::audio {

// Slow PI controller that holds the lowest fill of a FIFO, seen over each window, at a target by
// steering a resampling ratio. A fill above the target gives a positive correction. With
// holdMean it holds the window's mean fill (weighted by the seconds each fill stood) instead:
// for a FIFO that swings little, whose low-water mark is not its delay.
struct DriftController {
  double scale = 1.0, target = 0.0, window = 0.5, kp = 0.0, ki = 0.0, limit = 0.0;
  double integral = 0.0;
  double output = 0.0;       // the last correction, within -limit..limit
  double minFill = 1e300;    // lowest fill in the current window
  double elapsed = 0.0;      // seconds in the current window
  double lastMin = -1.0;     // lowest fill of the last finished window
  bool holdMean = false;     // steer on the window's mean fill instead of its lowest
  double fillSeconds = 0.0;  // fill x seconds summed over the current window
  double lastMean = -1.0;    // mean fill of the last finished window

  void prepare(double scale, double target, double window, double kp, double ki, double limit);
  // Feeds the fill (frames) and the seconds since the previous call; returns the correction,
  // unchanged until a window completes.
  double update(double fill, double seconds);
  // After frames were dropped from the FIFO at the end of a window (a pile-up shed at once
  // instead of drained at the limit): the window's lowest fill without them, and the correction
  // for no error (its integral part: the proportional part was for what is gone).
  void shed(double frames);
};

}  // namespace korvane::audio
