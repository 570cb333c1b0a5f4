#pragma once
// How late the capture's packets arrive against the pace of their frames, and the margin that an
// output fed in the capture's wake-ups keeps beyond the next packet because of it.
//
// A packet's lateness is the time it arrives less the time its last frame was due: due times
// follow the frame count at the stream's rate from the packets that came earliest lately (the due
// times' offset follows the earliest packets at once and rises slowly after them, faster than any
// clock drifts: a constant delay of the server's, a clock a little off, or packets that all come a
// little later from some time on are no lateness). Every packet late by more than the margin
// allows grows the margin at once; the margin stays at what the latest packet of the last half
// minute asks for, and then shrinks slowly, never below the least margin and never above the
// most. A loaded machine whose packets come late thus keeps a little more queued at the output
// instead of letting it run dry: there late packets come in spells, a few seconds to half a
// minute apart.
#include <array>
#include <cstdint>

namespace korvane::relay {

class CaptureLateness {
 public:
  // Time in 100-ns units, as the performance counter gives it.
  using Ticks = std::uint64_t;

  // Seconds for which a late packet holds the margin up.
  static constexpr int kHoldSeconds = 30;

  // rate: frames per second of the capture; leastMs, mostMs: the margin's bounds.
  void prepare(int rate, double leastMs, double mostMs);

  // A packet of `frames` frames taken at `now`. discontinuity: the stream says frames were lost
  // before it (the pace of the frame count goes on from it).
  void packet(std::uint32_t frames, Ticks now, bool discontinuity = false);

  // The machine has no processor time to spare as the route starts (cpu_busy.h): its packets
  // will come late within seconds, so the margin starts at its most, held as a late packet's.
  // Called after prepare and before the first packet.
  void startBusy();
  bool startedBusy() const { return startedBusy_; }
  // The processors were all busy over the last second: the margin is held where it is, as a late
  // packet that asked for it would hold it (it cannot grow without one: the queue has no frames
  // for it), so that it does not shrink while the machine stays busy.
  void holdWhileBusy();

  // The output ran out all the same (its server was late in taking what was written, or a
  // packet came later than the margin allowed): the margin grows by the headroom at once, and is
  // held as a late packet's.
  void outputRanOut();

  // The margin wanted now (ms).
  double marginMs() const { return margin_; }
  // The latest packet's lateness (ms).
  double latenessMs() const { return latest_; }
  // The highest lateness seen so far in the run (ms), and the highest margin.
  double worstLatenessMs() const { return worst_; }
  double worstMarginMs() const { return worstMargin_; }
  // The margin's mean over the packets so far (ms).
  double meanMarginMs() const {
    return packets_ > 0 ? marginSum_ / static_cast<double>(packets_) : margin_;
  }
  // Packets that came later than the margin allowed when they came, and the times the output
  // ran out.
  std::uint64_t latePackets() const { return late_; }
  std::uint64_t ranOut() const { return ranOut_; }
  // The times the output ran out with no packet late just before (within kLateBeforeRunOutMs of
  // the latest packet): the sound was written in time, and the server took it late.
  std::uint64_t ranOutWithPacketsOnTime() const { return ranOutOnTime_; }

  // How long before the latest packet a late packet explains a run-out: the output is found
  // empty at a wake-up after the server said so, a few packets after the late one.
  static constexpr double kLateBeforeRunOutMs = 20.0;

  // What a packet late by this much (ms) asks of the margin: twice the lateness, and at least
  // the lateness and a little headroom for the output's own turns (what the sink takes at a
  // time). Late packets come in spells, whose later packets came up to twice as late as the
  // first ones beside a parallel build: a margin of the lateness alone ran out at each new
  // worst packet of a spell.
  static double marginFor(double latenessMs);

 private:
  void closeSecond(Ticks now);

  int rate_ = 48000;
  double least_ = 0.0;
  double most_ = 0.0;
  double margin_ = 0.0;
  double latest_ = 0.0;
  double worst_ = 0.0;
  double worstMargin_ = 0.0;
  std::uint64_t late_ = 0;
  std::uint64_t ranOut_ = 0;
  std::uint64_t ranOutOnTime_ = 0;
  std::uint64_t packets_ = 0;
  double marginSum_ = 0.0;
  bool started_ = false;
  bool startedBusy_ = false;
  Ticks paceStart_ = 0;       // when the pace's first frame was due
  std::uint64_t frames_ = 0;  // frames since the pace started
  Ticks previous_ = 0;        // the previous packet's arrival
  Ticks lastLate_ = 0;        // the latest late packet's arrival
  bool anyLate_ = false;      // a packet came late in this run
  double offsetMs_ = 0.0;     // the due times' offset from the pace's start
  Ticks secondStart_ = 0;
  int second_ = 0;  // the second being filled, counted from the start
  // Each second's latest packet's lateness (ms), the current one's included.
  std::array<double, kHoldSeconds> perSecond_{};
};

}  // namespace korvane::relay
