// The process mixer's source buffer on simulated time: a sound server model delivers a counting
// signal (frame k carries the value k + 1) the way PulseAudio and PipeWire's pulse server send it,
// a mixer model takes the frames due at each of its ticks as the process mixer does, and the
// output shows every hole (zeros) and every skip (a jump in the count).
#include "platform/audio/pulse_process_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace korvane::audio::pulse {
namespace {

constexpr std::uint32_t kRate = 48000, kPeriod = 480, kChannels = 2;
constexpr std::size_t kMaxBurst = kRate / 5, kCapacity = kPeriod * 8 + 3 * kMaxBurst;
constexpr std::size_t kMaxMix = 4 * kPeriod;  // the mixer's largest piece

struct Server {
  // 0: a fragment (one period) at a time, as PulseAudio sends; else a quantum at a time, in
  // whole fragments (what is left over goes with the next quantum), as PipeWire's pulse server.
  std::uint32_t quantum = 0;
  bool heldQuantum = false;  // the first delivery also brings a quantum held from before
  double ppm = 0;            // the server's clock against the mixer's
  double lateEvery = 0;      // seconds: one delivery that often comes late ...
  double lateMs = 0;         // ... by this much
};

struct Mixer {
  double tickMs = 10.65;      // the period, and the timer set again after each mix
  double stallAt = 0;         // seconds: one mix that comes late ...
  double stallMs = 0;         // ... by this much
  bool followsClock = false;  // takes the frames due scaled by the source's clock offset
};

struct Outcome {
  std::size_t holes = 0, skips = 0;  // after the settling time
  std::size_t mostHeldMs = 0;        // the most the source held after a mix, settled
  std::size_t slack = 0;
  std::size_t latestHoleAt = 0;  // ms, 0 when none
  // The lowest fill after a mix (frames) in the first seconds after settling, and in the last
  // ten seconds of the run: how far the delay moved.
  std::size_t lowestEarly = SIZE_MAX, lowestLate = SIZE_MAX;
  double clockOffset = 0;
};

Outcome run(const Server& server, const Mixer& mixer, double seconds, double settle) {
  ProcessSourceBuffer buf(kChannels, kPeriod, kMaxBurst, kCapacity);
  struct Delivery {
    double at;
    std::size_t frames;
  };
  // The server's deliveries over the whole run.
  std::deque<Delivery> deliveries;
  {
    const std::size_t cycle = server.quantum ? server.quantum : kPeriod;
    const double cycleSeconds = static_cast<double>(cycle) / kRate / (1 + server.ppm * 1e-6);
    std::size_t pending = server.heldQuantum ? cycle : 0;
    double lastAt = 0, nextLate = server.lateEvery;
    for (double t = 0.002; t < seconds + 0.5; t += cycleSeconds) {
      pending += cycle;
      const std::size_t frames = pending / kPeriod * kPeriod;
      pending -= frames;
      double at = t;
      if (server.lateEvery > 0 && t >= nextLate) {
        at += server.lateMs / 1000;
        nextLate += server.lateEvery;
      }
      lastAt = std::max(lastAt, at);  // what comes late holds up what follows
      if (frames > 0) deliveries.push_back({lastAt, frames});
    }
  }
  Outcome o;
  std::vector<float> mix(kMaxMix * kChannels), data;
  std::uint64_t sent = 0;
  double carry = 0;
  double last = 0, now = 0;
  float previous = 0;
  bool started = false, inHole = false, stalled = false;
  while (now < seconds) {
    double next = now + mixer.tickMs / 1000;
    if (!stalled && mixer.stallMs > 0 && next >= mixer.stallAt) {
      next += mixer.stallMs / 1000;
      stalled = true;
    }
    now = next;
    std::uint64_t got = 0;
    while (!deliveries.empty() && deliveries.front().at <= now) {
      const std::size_t n = deliveries.front().frames;
      data.resize(n * kChannels);
      for (std::size_t i = 0; i < n; ++i)
        data[2 * i] = data[2 * i + 1] = static_cast<float>(sent + i + 1);
      buf.append(data.data(), n);
      sent += n;
      got += n;
      deliveries.pop_front();
    }
    const std::uint64_t due100 = static_cast<std::uint64_t>(std::llround((now - last) * 1e7));
    last = now;
    buf.noteDelivery(got, due100 * kRate / 10000000ull);
    const double scale = mixer.followsClock ? 1.0 + buf.clockOffset() : 1.0;
    const double exact = static_cast<double>(due100) * kRate * scale / 1e7 + carry;
    std::size_t frames = static_cast<std::size_t>(exact);
    carry = exact - static_cast<double>(frames);
    const bool settled = now >= settle;
    while (frames > 0) {
      const std::size_t n = std::min(frames, kMaxMix);
      std::fill(mix.begin(), mix.end(), 0.0f);
      buf.mixInto(mix.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const float v = mix[2 * i];
        if (v != 0 && !started) started = true;
        if (started && settled) {
          if (v == 0 && !inHole) {
            ++o.holes;
            o.latestHoleAt = static_cast<std::size_t>(now * 1000);
          }
          if (v != 0 && previous != 0 && v != previous + 1) ++o.skips;
        }
        inHole = started && v == 0;
        if (v != 0) previous = v;
      }
      frames -= n;
    }
    if (settled) o.mostHeldMs = std::max(o.mostHeldMs, buf.fill() * 1000 / kRate);
    if (settled && now < settle + 4) o.lowestEarly = std::min(o.lowestEarly, buf.fill());
    if (now >= seconds - 10) o.lowestLate = std::min(o.lowestLate, buf.fill());
  }
  o.slack = buf.slack();
  o.clockOffset = buf.clockOffset();
  return o;
}

struct Case {
  const char* name;
  Server server;
  Mixer mixer;
  double seconds, settle;
  std::size_t holes, skips, mostHeldMs;
};

// What a source gives the mix from each server's way of sending: once settled, no hole and no
// skip, and a lag that stays within a delivery and a little more.
TEST(ProcessSourceBuffer, HearsEveryServersDeliveriesWhole) {
  const Case cases[] = {
      {"PulseAudio, a fragment each 10 ms", {}, {}, 30, 0, 0, 0, 35},
      {"pulse server, quantum 1024", {1024}, {}, 30, 0, 0, 0, 50},
      {"pulse server, quantum 2048 and a held one", {2048, true}, {}, 30, 0.8, 0, 0, 80},
      {"pulse server, quantum 4096", {4096}, {}, 30, 0, 0, 0, 130},
      {"pulse server, quantum 8192 and a held one", {8192, true}, {}, 30, 1.5, 0, 0, 230},
      {"a mix that comes 150 ms late", {}, {10.65, 5, 150}, 10, 0, 0, 0, 35},
      {"a mix that comes 150 ms late, quantum 2048", {2048}, {10.65, 5, 150}, 10, 0.8, 0, 0, 75},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.server, c.mixer, c.seconds, c.settle);
    EXPECT_LE(o.holes, c.holes) << c.name;
    EXPECT_LE(o.skips, c.skips) << c.name;
    EXPECT_LE(o.mostHeldMs, c.mostHeldMs) << c.name;
  }
}

// A server whose clock runs ahead of the mix's: the lag stays bounded, shed in a few pieces (one
// each several seconds), never a hole.
TEST(ProcessSourceBuffer, ShedsAFastSourcesExcessInFewPieces) {
  for (std::uint32_t quantum : {0u, 2048u}) {
    Server fast{quantum};
    fast.ppm = 1000;  // 48 frames a second too many
    const Outcome o = run(fast, {}, 60, 1);
    EXPECT_EQ(o.holes, 0u) << quantum;
    EXPECT_GE(o.skips, 1u) << quantum;  // it did shed ...
    EXPECT_LE(o.skips, 8u) << quantum;  // ... in pieces, not a few frames a mix
    EXPECT_LE(o.mostHeldMs, quantum ? 130u : 40u) << quantum;
  }
}

// Deliveries 25 ms late now and then (a loaded server): the first ones cut a hole each (and a
// start again on a quantum may shed what it holds beyond its margin once), then the source keeps
// the slack that rides over them.
TEST(ProcessSourceBuffer, LateDeliveriesRaiseTheSlackOnce) {
  for (std::uint32_t quantum : {0u, 2048u}) {
    Server loaded{quantum};
    loaded.lateEvery = 0.7;
    loaded.lateMs = 25;
    const Outcome o = run(loaded, {}, 30, 0);
    EXPECT_GE(o.holes, 1u) << quantum;
    EXPECT_LE(o.holes, 3u) << quantum;
    EXPECT_LT(o.latestHoleAt, 5000u) << quantum;
    EXPECT_LE(o.skips, o.holes) << quantum;
    EXPECT_GT(o.slack, kPeriod) << quantum;
    EXPECT_LE(o.slack, 4 * kPeriod) << quantum;
  }
}

// A mix that comes just before its delivery and is a frame longer than a period finds the source
// a frame short: that frame is silent, and the delivery that follows is heard at once, not after
// a margin's worth of silence. A source short of a whole mix still builds its margin up again.
TEST(ProcessSourceBuffer, AMixAFewFramesLongerThanTheSourceHeldCutsNoHole) {
  ProcessSourceBuffer buf(kChannels, kPeriod, kMaxBurst, kCapacity);
  std::uint64_t sent = 0;
  std::vector<float> data(kPeriod * kChannels);
  auto deliver = [&] {
    for (std::size_t i = 0; i < kPeriod; ++i)
      data[2 * i] = data[2 * i + 1] = static_cast<float>(++sent);
    buf.append(data.data(), kPeriod);
    buf.noteDelivery(kPeriod, kPeriod);
  };
  std::vector<float> heard;
  auto mix = [&](std::size_t n) {
    std::vector<float> m(n * kChannels, 0.0f);
    const std::size_t k = buf.mixInto(m.data(), n);
    for (std::size_t i = 0; i < n; ++i) heard.push_back(m[2 * i]);
    return k;
  };
  deliver();
  deliver();
  ASSERT_EQ(mix(kPeriod), kPeriod);      // primed: the lowest point is the slack, a period
  ASSERT_EQ(mix(kPeriod + 1), kPeriod);  // before the next delivery, a frame longer
  EXPECT_TRUE(buf.primed());
  deliver();
  EXPECT_EQ(mix(kPeriod), kPeriod);
  // Frames 1 to 960, one silent frame, then 961 on without a gap.
  ASSERT_EQ(heard.size(), 3 * kPeriod + 1);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const float want = i < 2 * kPeriod    ? static_cast<float>(i + 1)
                       : i == 2 * kPeriod ? 0.0f
                                          : static_cast<float>(i);
    ASSERT_EQ(heard[i], want) << "frame " << i;
  }
  EXPECT_EQ(buf.dryRuns(), 1u);

  // Nothing left and nothing delivered: the source stops and waits for its margin again.
  EXPECT_EQ(mix(kPeriod), 0u);
  EXPECT_FALSE(buf.primed());
  deliver();
  EXPECT_EQ(mix(kPeriod), 0u);
}

// PulseAudio's fragments from a server whose clock runs fast or slow against the mix's, and a
// mixer that takes the frames its clock says scaled by the source's clock offset (as the process
// mixer does): five minutes without a hole or a skip, the offset finds the clock, and the
// lowest point, the delay, settles at the slack, never above it or where it was a few seconds
// after the start (a slow clock dips below the slack while the offset catches up).
TEST(ProcessSourceBuffer, FollowsTheStreamsClockSoTheDelayNeverRises) {
  for (double ppm : {1000.0, -1000.0, 300.0, 0.0}) {
    Server server;
    server.ppm = ppm;
    Mixer mixer;
    mixer.followsClock = true;
    const Outcome o = run(server, mixer, 300, 3);
    EXPECT_EQ(o.holes, 0u) << ppm;
    EXPECT_EQ(o.skips, 0u) << ppm;
    EXPECT_NEAR(o.clockOffset * 1e6, ppm, 250) << ppm;
    EXPECT_LE(o.lowestLate, std::max(o.lowestEarly, o.slack) + 24) << ppm;
    EXPECT_GE(o.lowestLate, o.slack - kPeriod / 4) << ppm;
    EXPECT_LE(o.lowestLate, o.slack + kPeriod / 4) << ppm;
    std::printf(
        "[ figure   ] %+.0f ppm: offset %+.0f ppm, lowest fill %zu frames early, %zu late\n", ppm,
        o.clockOffset * 1e6, o.lowestEarly, o.lowestLate);
  }
}

// Where a delivery brings a quantum of several periods the lowest point jumps as the quantum's
// pieces fall: the offset stays 0 (the lag bound sheds a fast clock's excess, as above).
TEST(ProcessSourceBuffer, LeavesTheClockAloneWhereAQuantumComesAtOnce) {
  Server server{2048};
  server.ppm = 1000;
  Mixer mixer;
  mixer.followsClock = true;
  const Outcome o = run(server, mixer, 30, 1);
  EXPECT_EQ(o.clockOffset, 0.0);
  EXPECT_EQ(o.holes, 0u);
}

// The frames are held on round the end of the buffer's storage (a ring): a small buffer fed and
// mixed in pieces that fall across its end at every offset gives back every frame in order (the
// right channel too), holes as silence in their place.
TEST(ProcessSourceBuffer, KeepsItsFramesInOrderAcrossTheEndOfItsStorage) {
  for (std::size_t piece : {1u, 3u, 4u, 6u}) {
    // A period of 4 frames and no burst learnt: a margin of 4, in ten frames of storage.
    ProcessSourceBuffer buf(kChannels, 4, 0, 10);
    std::deque<float> fed;  // the left samples given, in order (0 for a hole)
    float count = 0;
    auto feed = [&](std::size_t n, bool hole) {
      std::vector<float> frames;
      for (std::size_t i = 0; i < n; ++i) {
        ++count;
        frames.insert(frames.end(), {count, -count});
        fed.push_back(hole ? 0.0f : count);
      }
      buf.append(hole ? nullptr : frames.data(), n);
    };
    feed(piece + 4, false);
    std::vector<float> mix(kChannels * piece);
    for (int round = 0; round < 40; ++round) {
      std::fill(mix.begin(), mix.end(), 0.0f);
      ASSERT_EQ(buf.mixInto(mix.data(), piece), piece) << piece << ", round " << round;
      for (std::size_t i = 0; i < piece; ++i) {
        ASSERT_EQ(mix[2 * i], fed.front()) << piece << ", round " << round;
        ASSERT_EQ(mix[2 * i + 1], -fed.front()) << piece << ", round " << round;
        fed.pop_front();
      }
      feed(piece, round >= 20 && round < 23);
    }
    EXPECT_EQ(buf.framesShed(), 0u) << piece;
  }
}

// More than the storage holds: the oldest frames go, the newest stay in order; a delivery longer
// than the whole storage leaves only its own newest frames.
TEST(ProcessSourceBuffer, AnOverflowKeepsTheNewestFramesInOrder) {
  ProcessSourceBuffer buf(kChannels, 4, 0, 10);
  float count = 0;
  auto feed = [&](std::size_t n) {
    std::vector<float> frames;
    for (std::size_t i = 0; i < n; ++i) {
      ++count;
      frames.insert(frames.end(), {count, -count});
    }
    buf.append(frames.data(), n);
  };
  auto mixed = [&](std::size_t n) {
    std::vector<float> mix(kChannels * n, 0.0f), left;
    EXPECT_EQ(buf.mixInto(mix.data(), n), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(mix[2 * i + 1], -mix[2 * i]);
      left.push_back(mix[2 * i]);
    }
    return left;
  };
  feed(8);
  feed(5);  // 1 to 13 given: 1 to 3 go
  EXPECT_EQ(buf.fill(), 10u);
  EXPECT_EQ(buf.framesShed(), 3u);
  EXPECT_EQ(mixed(6), (std::vector<float>{4, 5, 6, 7, 8, 9}));
  feed(25);  // 14 to 38 in one piece: 29 to 38 stay
  EXPECT_EQ(buf.fill(), 10u);
  EXPECT_EQ(buf.framesShed(), 3u + 4u + 15u);
  EXPECT_EQ(mixed(6), (std::vector<float>{29, 30, 31, 32, 33, 34}));
}

}  // namespace
}  // namespace korvane::audio::pulse
