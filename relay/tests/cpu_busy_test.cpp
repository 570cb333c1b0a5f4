#include "relay/cpu_busy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::relay {

namespace {

// /proc/stat as a kernel writes it: the sum line, one line per processor (user nice system idle
// iowait irq softirq steal guest guest_nice), then the other counters.
constexpr const char* kStat =
    "cpu  500 20 300 9000 40 10 5 2 0 0\n"
    "cpu0 100 0 50 1000 10 0 0 0 0 0\n"
    "cpu1 200 10 100 500 20 5 5 2 7 0\n"
    "cpu12 50 0 25 7500 10 5 0 0 0 0\n"
    "intr 123456 0 0\n"
    "ctxt 987654\n"
    "cpu9x 1 1 1 1\n"
    "procs_running 3\n";

}  // namespace

// Only the processors asked for count (the sum line and other counters never): busy is user,
// nice, system, irq, softirq and steal; idle and iowait make up the rest of the total. A short
// line of an old kernel (no iowait and beyond) still counts.
TEST(CpuBusy, TheTimesOfTheProcessorsAskedFor) {
  struct Case {
    std::vector<int> cpus;
    std::uint64_t busy, total;
  };
  for (const Case& c : std::vector<Case>{{{0}, 150, 1160},
                                         {{1}, 322, 842},
                                         {{0, 1}, 472, 2002},
                                         {{12}, 80, 7590},
                                         {{2, 3}, 0, 0},
                                         {{}, 0, 0}}) {
    const CpuTimes t = cpuTimes(kStat, c.cpus);
    EXPECT_EQ(t.busy, c.busy) << c.cpus.size();
    EXPECT_EQ(t.total, c.total) << c.cpus.size();
  }
  const CpuTimes old = cpuTimes("cpu0 10 0 10 80\ncpu1 5 5", {0, 1});
  EXPECT_EQ(old.busy, 20u);
  EXPECT_EQ(old.total, 100u);
}

// The busy share of the time between two readings; none when no time passed or the readings
// come in the wrong order.
TEST(CpuBusy, TheBusyShareBetweenTwoReadings) {
  EXPECT_DOUBLE_EQ(busyShare({100, 1000}, {190, 1100}), 0.9);
  EXPECT_DOUBLE_EQ(busyShare({100, 1000}, {100, 1100}), 0.0);
  EXPECT_DOUBLE_EQ(busyShare({100, 1000}, {200, 1100}), 1.0);
  EXPECT_DOUBLE_EQ(busyShare({100, 1000}, {100, 1000}), -1.0);
  EXPECT_DOUBLE_EQ(busyShare({100, 1000}, {50, 900}), -1.0);
  EXPECT_GE(kAllBusyShare, 0.9);
}

}  // namespace korvane::relay
