#pragma once
// The once-a-second monitor of an engine run: takes the figures the two audio threads collect,
// formats the statistics line and the per-second statistics, applies the dropout rule and keeps
// the sums of the run's summary.
//
// EngineMonitor is the run-independent core (no clock, no flags, no printing), so that each rule
// can be exercised on its own; runMonitor in engine_run.cpp drives it once a second.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/engine_shared.h"

namespace korvane::relay {

struct MonitorSettings {
  std::size_t block = 32;
  bool quiet = false;
  bool safe = false;
  int rate = 48000;              // processing rate
  double capturePeriodMs = 0.0;  // default capture device period
  double periodMs = 0.0;         // render stream period
  double targetMs = 2.5;
  std::string source;
  std::string output;
  bool exclusive = false;
};

// One second's figures, taken from EngineShared.
struct SecondFigures {
  int seconds = 0;       // passes counted so far, this one included
  double elapsed = 0.0;  // seconds since the threads were started
  double latencySum = 0.0;
  double latencyMin = 1e9;
  double latencyMax = -1e9;
  std::int32_t latencyCount = 0;
  double latencyMean = 0.0;
  double arrivalSum = 0.0;
  std::int32_t arrivalCount = 0;
  std::int32_t n = 0;       // render timestamp samples
  double outputLead = 0.0;  // mean
  double fifoMs = 0.0;      // mean
  float inPeakDb = -180.0f;
  double relayMs = 0.0;
  double driverDacMs = 0.0;
  double fifoMinMs = 0.0;
  double driftPpm = 0.0;
  double maxDspUs = 0.0;
  double dspBudgetUs = 0.0;
  std::int32_t underruns = 0;  // cumulative for the run
  std::int32_t overflows = 0;
  std::int32_t discontinuities = 0;
  std::int32_t sourceGaps = 0;
  std::uint64_t capturedFrames = 0;
};

class EngineMonitor {
 public:
  explicit EngineMonitor(MonitorSettings settings);

  // Takes the second's figures out of the shared record (atomic exchanges) and counts the pass.
  // maxDspUs is the signal chain's worst block time of the second, already read and zeroed.
  SecondFigures take(EngineShared& shared, double elapsed, double maxDspUs);

  // Adds a second to the summary sums (the first three seconds only enter the DSP worst and the
  // input peak maximum).
  void account(const SecondFigures& f);

  // Whether this pass prints its statistics line (every pass, or every tenth when quiet).
  bool lineDue() const;
  static std::string statisticsLine(const SecondFigures& f);

  // The per-second statistics keys.
  static void writeSecondStats(nlohmann::json& stats, const SecondFigures& f);

  // Appends the cumulative underrun count to the dropout history; true when the run should
  // switch to Audio Safe Mode (not already safe, and at least 5 underruns within the last ten
  // seconds).
  bool dropoutSwitch(std::int32_t underruns);

  // The run's summary, printed after the threads have ended.
  std::string summary(std::int32_t underruns, std::int32_t overflows,
                      std::int32_t discontinuities) const;

  int seconds() const { return seconds_; }
  const std::vector<std::int32_t>& dropoutHistory() const { return history_; }

 private:
  MonitorSettings s_;
  int seconds_ = 0;
  std::vector<std::int32_t> history_;
  double latSum_ = 0.0;
  long long latSamples_ = 0;
  double latMin_ = 1e9;
  double latMax_ = -1e9;
  double arrivalMeanSum_ = 0.0;
  int arrivalSeconds_ = 0;
  double relaySum_ = 0.0;
  double relayWorst_ = 0.0;
  double driverDacSum_ = 0.0;
  int relaySeconds_ = 0;
  double dspWorst_ = 0.0;
  double peakMax_ = -200.0;
};

}  // namespace korvane::relay
