#pragma once
// One source of the process mixer: the frames of one record stream, held between the stream's
// deliveries and the period's mix. The mix takes the frames due on the steady clock, a period at
// a time; the stream delivers when the server sends, and a server may send a lot at once:
// PipeWire's pulse server sends a whole quantum in one piece (2048 frames or more, several
// periods), PulseAudio a fragment a period. So the buffer learns how much a delivery brings ahead
// of the clock (its burst), and gives out frames only once it holds the mix's frames, the burst
// and a slack of a period: its lowest point, just before a delivery, is then about the slack.
//
// Frames are never cut out of the sound while it flows on time: the lag is judged by the lowest
// point over half a second (several deliveries), not by the fill right after a delivery, and
// against a bound that stays put (not the learnt burst, which shrinks when deliveries get
// smaller). A source whose lowest point stays more than two periods above its slack (one whose
// clock runs ahead of the mix's, or that kept a backlog) sheds the excess at once, in one piece,
// down to half a period above the slack; a source that starts (again) on a delivery that leaves
// it that far above its margin lets the excess go before it is heard. A source that runs dry
// adds silence until it holds its margin again (but for one that held a period and is only a few
// frames short of a mix a little longer: those frames are silent and it goes on); one that ran dry
// only because a delivery came late (its sound comes back soon after) keeps a period more of slack
// from then on, up to four periods, so that a loaded server's late deliveries cut no more holes.
//
// A stream's clock (the sink's) seldom runs quite with the steady clock: a null sink renders a few
// hundred to over a thousand ppm fast. So the buffer also says how much faster than the mix's
// clock its stream delivers (clockOffset), steered from its lowest point of each half second so
// that the point stays at the slack; the mixer takes that many more frames (the tap's drift
// control brings them to its output), and the delay no longer rises to the lag bound and drops
// back in a piece. This holds for a stream that delivers a period at a time (PulseAudio): where
// a delivery brings a quantum of several periods, the lowest point jumps by a period as the
// quantum's pieces fall, and the offset stays 0.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::audio::pulse {

class ProcessSourceBuffer {
 public:
  // channels: interleaved samples per frame; period: the mix's period in frames; maxBurst: the
  // most a delivery is expected to bring ahead of the clock; capacity: the frames held at most
  // (the oldest go beyond it).
  ProcessSourceBuffer(std::uint32_t channels, std::uint32_t period, std::size_t maxBurst,
                      std::size_t capacity);

  // Empty and not giving out frames, as at the start of a capture; the learnt burst and slack
  // stay (they are the stream's).
  void clear();
  // Frames the stream delivered (data null: a hole, taken as silence).
  void append(const float* data, std::size_t frames);
  // After a mix's deliveries: got frames came in since the previous mix, due frames of the
  // clock passed meanwhile. What came beyond the due frames came in one piece.
  void noteDelivery(std::uint64_t got, std::uint64_t due);
  // Adds the next n frames to mix (n x channels samples), once the source holds its margin;
  // answers the frames added (fewer than n when it ran dry, 0 while it builds up its margin).
  std::size_t mixInto(float* mix, std::size_t n);

  std::size_t fill() const { return fill_; }
  bool primed() const { return primed_; }
  std::size_t burst() const { return burst_; }
  std::size_t slack() const { return slack_; }
  // What the source keeps ahead of a mix of n frames before it gives out frames again.
  std::size_t margin() const { return burst_ + slack_; }
  std::uint64_t framesShed() const { return shed_; }
  std::uint64_t dryRuns() const { return dryRuns_; }
  // How much faster than the mix's clock the stream delivers (0.001: 1000 ppm fast), within
  // +-0.002; 0 until the source has given out frames for half a second, and while its
  // deliveries bring more than a period ahead of the clock.
  double clockOffset() const { return clockOffset_; }

 private:
  void dropOldest(std::size_t frames);
  // At the end of a window of `mixed` frames whose lowest fill was low: steers clockOffset.
  void followClock(std::size_t low, std::size_t mixed);

  std::uint32_t channels_;
  std::size_t period_;
  std::size_t maxBurst_;
  std::size_t capacity_;
  std::size_t maxSlack_;
  std::vector<float> data_;  // capacity frames, a ring: the held ones from begin_ on, wrapping
  std::size_t begin_ = 0, fill_ = 0;
  std::size_t burst_ = 0;  // frames a delivery lately brought ahead of the clock at most
  std::size_t slack_;      // frames kept at the lowest point
  bool primed_ = false;
  // The lowest fill after a mix since the window began, and the frames mixed since then.
  std::size_t low_ = 0, windowMixed_ = 0;
  // Since the source ran dry while giving out frames: the frames mixed without it (-1: not dry).
  std::int64_t dryFor_ = -1;
  bool resumedLate_ = false;  // the latest frames ended a dry spell that a late delivery caused
  // The integral of the lowest point's distance from the slack (seconds x seconds), and the
  // clock offset steered from both.
  double followIntegral_ = 0.0, clockOffset_ = 0.0;
  std::uint64_t shed_ = 0, dryRuns_ = 0;
};

}  // namespace korvane::audio::pulse
