#include "razoverez/same_clock_judge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace korvane::razoverez::test {
namespace {

// Windows of 0.5 s of a source whose fill, without the landings, lies excess(t) frames off its
// target; every landing the judge asks for plays off at once. Answers when the judge first saw
// a drift (-1: never) and the drift it saw, the landings and the largest error left.
struct Judged {
  double driftAt = -1.0;
  double driftPpm = 0.0;
  int landings = 0;
  double largestError = 0.0;
};
Judged judge(const std::function<double(double)>& excess, double seconds) {
  SameClockJudge j(48000.0, 50.0, 72.0, 48.0);
  double playedOff = 0.0;
  j.start(excess(0.0), 0.0);
  Judged out;
  for (double t = 0.5; t <= seconds; t += 0.5) {
    const double error = excess(t) - playedOff;
    out.largestError = std::max(out.largestError, std::fabs(error));
    const SameClockJudge::Verdict v = j.window(error, playedOff, t, true);
    if (v.drift) {
      out.driftAt = t;
      out.driftPpm = v.driftPpm;
      return out;
    }
    if (v.land) {
      playedOff += v.frames;
      ++out.landings;
    }
  }
  return out;
}

TEST(SameClockJudge, ADriftGrowingOneWayIsSeenAndMeasured) {
  for (const double ppm : {-1000.0, -300.0, 150.0, 600.0}) {
    const Judged r = judge([ppm](double t) { return ppm * 1e-6 * 48000.0 * t; }, 120);
    EXPECT_GT(r.driftAt, 0.0) << ppm;
    EXPECT_LE(r.driftAt, 45.0) << ppm;
    EXPECT_NEAR(r.driftPpm, ppm, std::fabs(ppm) * 0.05) << ppm;
    EXPECT_LT(r.largestError, 150.0) << ppm;  // the landings held it meanwhile
  }
}

TEST(SameClockJudge, ABoundedErrorIsPlayedOffAndNoDrift) {
  struct Row {
    const char* what;
    std::function<double(double)> excess;
    int mostLandings;
  };
  const auto late = [](double t) {  // late packets: every third window's lowest fill dips
    return static_cast<long>(t * 2) % 3 == 0 ? -60.0 : 0.0;
  };
  const auto wander = [](double t) {  // 6 ms up over 20 s and back: 300 ppm for as long
    const double p = std::fmod(t, 40.0);
    return 288.0 * (p < 20.0 ? p : 40.0 - p) / 20.0;
  };
  for (const Row& row : {
           Row{"late packets", late, 0},
           Row{"a step of 10 ms", [](double t) { return t < 30 ? 0.0 : 480.0; }, 1},
           Row{"a step and back", [](double t) { return t < 30 || t > 60 ? 0.0 : -240.0; }, 2},
           Row{"a slow wander", wander, 200},
       }) {
    const Judged r = judge(row.excess, 600);
    EXPECT_LT(r.driftAt, 0.0) << row.what;
    EXPECT_LE(r.landings, row.mostLandings) << row.what;
  }
}

}  // namespace
}  // namespace korvane::razoverez::test
