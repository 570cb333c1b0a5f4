#pragma once
// Whether a source that is played through at a ratio of 1 still keeps the output's clock, and
// what its landings should play off.
//
// Played through, the fill of a source's ring moves for reasons that are no drift: its packets
// come late on a loaded machine (one window's lowest fill dips), the sound server changes its
// latency (a step), or its timing wanders and creeps for seconds and comes back. The landings
// play such errors off; what the fill would show without them (its excess: the window's error
// plus what the landings played off) stays bounded for a source on the output's clock. A clock
// that drifts moves that excess one way without end: block after block of the excess's means,
// each more than a same-clock source may move in one block, the same way.
#include <cstdint>

namespace korvane::razoverez {

class SameClockJudge {
 public:
  // Blocks of the excess whose means are compared.
  static constexpr double kBlockSeconds = 10.0;
  // Moves of the block means in a row, the same way, each more than kSameClockPpm allows,
  // that show a drift.
  static constexpr int kDriftMoves = 3;
  // The share of each window's excess in the smoothed excess that the steady landings follow.
  static constexpr double kSmoothing = 0.25;

  // sameClockPpm: the most drift a same-clock source may show; handOverFrames: an error that
  // two windows in a row show beyond it is played off at once; steadyFrames: a smoothed error
  // beyond it is played off.
  SameClockJudge() = default;
  SameClockJudge(double rate, double sameClockPpm, double handOverFrames, double steadyFrames)
      : rate_(rate),
        sameClockPpm_(sameClockPpm),
        handOverFrames_(handOverFrames),
        steadyFrames_(steadyFrames) {}

  // The play-through starts at a window ending at seconds whose lowest fill lay error frames
  // off its target.
  void start(double error, double seconds);

  struct Verdict {
    bool drift = false;     // the clock drifts: back to the controller
    double driftPpm = 0.0;  // the drift that the excess showed (when drift)
    bool land = false;      // a landing to start now
    double frames = 0.0;    // what it plays off (positive: fewer ring frames)
  };
  // After a later window ending at seconds: error as in start, playedOff the frames the
  // landings have played off since the start, canLand whether no landing is on its way.
  Verdict window(double error, double playedOff, double seconds, bool canLand);

 private:
  double rate_ = 48000.0, sameClockPpm_ = 0.0, handOverFrames_ = 0.0, steadyFrames_ = 0.0;
  double previous_ = 0.0;  // the last window's error
  double smoothed_ = 0.0;  // the excess, smoothed
  double blockSum_ = 0.0;  // the excess summed over the current block's windows
  int blockWindows_ = 0;
  double blockFrom_ = 0.0;                // the current block's start, in seconds
  bool haveMean_ = false;                 // a block has ended
  double lastMean_ = 0.0, lastAt_ = 0.0;  // the last block's mean excess, and its middle
  int moves_ = 0;                         // block moves in a row the same way beyond the bound
  double movesFrom_ = 0.0, movesFromAt_ = 0.0;  // the block mean the moves started from
};

}  // namespace korvane::razoverez
