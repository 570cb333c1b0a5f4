#include "relay/engine_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace korvane::relay {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf)
    return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

}  // namespace

EngineMonitor::EngineMonitor(MonitorSettings settings) : s_(std::move(settings)) {}

SecondFigures EngineMonitor::take(EngineShared& sh, double elapsed, double maxDspUs) {
  SecondFigures f;
  f.elapsed = elapsed;
  f.latencySum = sh.latencySum.exchange(0.0);
  f.latencyMin = sh.latencyMin.exchange(1e9);
  f.latencyMax = sh.latencyMax.exchange(-1e9);
  f.latencyCount = sh.latencyCount.exchange(0);
  f.arrivalSum = sh.arrivalSum.exchange(0.0);
  f.arrivalCount = sh.arrivalCount.exchange(0);
  f.n = sh.renderSampleCount.exchange(0);
  double leadSum = 0.0, fifoSum = 0.0;
  if (f.n != 0) {
    leadSum = sh.outputLeadSum.exchange(0.0);
    fifoSum = sh.fifoMsSum.exchange(0.0);
  }
  const double fifoMinFill = sh.fifoMinFill.exchange(1e18);
  const float peak = sh.inputPeak.exchange(0.0f);
  f.maxDspUs = maxDspUs;
  f.seconds = ++seconds_;

  const double rate = static_cast<double>(s_.rate > 0 ? s_.rate : 1);
  f.latencyMean = f.latencyCount > 0 ? f.latencySum / f.latencyCount : 0.0;
  f.outputLead = f.n > 0 ? leadSum / f.n : 0.0;
  f.fifoMs = f.n > 0 ? fifoSum / f.n : 0.0;
  f.inPeakDb = 20.0f * std::log10(std::max(peak, 1e-9f));
  f.driverDacMs = f.outputLead - s_.periodMs;
  // Measured where the second has latency samples: the delay from the source's presentation to
  // the output's, less what the output adds beyond its period (true across a stall or a
  // pile-up). Without samples, what the buffers hold by their sizes.
  f.relayMs = f.latencyCount > 0 ? f.latencyMean - f.driverDacMs
                                 : (static_cast<double>(s_.block) + 48.0) * 1000.0 / rate +
                                       s_.capturePeriodMs + f.fifoMs + 2.0 * s_.periodMs;
  f.fifoMinMs = fifoMinFill * 1000.0 / rate;
  f.driftPpm = sh.drift.load() * 1000000.0;
  f.dspBudgetUs = static_cast<double>(s_.block) * 1000000.0 / rate;
  f.underruns = sh.underruns.load();
  f.overflows = sh.overflows.load();
  f.discontinuities = sh.discontinuities.load();
  f.sourceGaps = sh.sourceGaps.load();
  f.capturedFrames = sh.capturedFrames.load();
  return f;
}

void EngineMonitor::account(const SecondFigures& f) {
  if (f.elapsed > 3.0) {
    if (f.latencyCount > 0) {
      latSum_ += f.latencySum;
      latSamples_ += f.latencyCount;
      latMin_ = std::min(latMin_, f.latencyMin);
      latMax_ = std::max(latMax_, f.latencyMax);
    }
    if (f.arrivalCount > 0) {
      arrivalMeanSum_ += f.arrivalSum / f.arrivalCount;
      ++arrivalSeconds_;
    }
    if (f.n > 0) {
      relaySum_ += f.relayMs;
      relayWorst_ = relaySeconds_ == 0 ? f.relayMs : std::max(relayWorst_, f.relayMs);
      driverDacSum_ += f.driverDacMs;
      ++relaySeconds_;
    }
  }
  dspWorst_ = std::max(dspWorst_, f.maxDspUs);
  peakMax_ = std::max(peakMax_, static_cast<double>(f.inPeakDb));
}

bool EngineMonitor::lineDue() const { return !s_.quiet || seconds_ % 10 == 0; }

std::string EngineMonitor::statisticsLine(const SecondFigures& f) {
  if (f.latencyCount > 0)
    return format(
        "t=%5.1fs | in peak %6.1f dBFS | latency %5.2f ms (min %5.2f max %5.2f) | relay buffers %5.2f ms | "
        "driver+DAC %5.2f ms | FIFO min %5.2f ms | drift %+5.0f ppm | DSP max %4.0f us | xruns u%d o%d d%d\n",
        f.elapsed, static_cast<double>(f.inPeakDb), f.latencyMean, f.latencyMin, f.latencyMax,
        f.relayMs, f.driverDacMs, f.fifoMinMs, f.driftPpm, f.maxDspUs, f.underruns, f.overflows,
        f.discontinuities);
  return format(
      "t=%5.1fs | in peak %6.1f dBFS | waiting for audio (captured %lld frames) | xruns u%d o%d d%d\n",
      f.elapsed, static_cast<double>(f.inPeakDb), static_cast<long long>(f.capturedFrames),
      f.underruns, f.overflows, f.discontinuities);
}

void EngineMonitor::writeSecondStats(nlohmann::json& stats, const SecondFigures& f) {
  const bool receiving = f.latencyCount > 0;
  stats["seconds"] = f.seconds;
  stats["inPeakDb"] = static_cast<double>(f.inPeakDb);
  stats["latencyMs"] = receiving ? f.relayMs : 0.0;
  stats["timestampLatencyMs"] = receiving ? f.latencyMean : 0.0;
  stats["driftPpm"] = f.driftPpm;
  stats["dspMaxUs"] = f.maxDspUs;
  stats["dspBudgetUs"] = f.dspBudgetUs;
  stats["underruns"] = f.underruns;
  stats["sourceGaps"] = f.sourceGaps;
  stats["overflows"] = f.overflows;
  stats["receiving"] = receiving;
}

bool EngineMonitor::dropoutSwitch(std::int32_t underruns) {
  history_.push_back(underruns);
  if (s_.safe || history_.size() < 11) return false;
  return history_.back() - history_[history_.size() - 11] >= 5;
}

std::string EngineMonitor::summary(std::int32_t underruns, std::int32_t overflows,
                                   std::int32_t discontinuities) const {
  std::string out = format("\nSUMMARY %s -> %s (%s), block %zu, target %.2f ms, %d s\n",
                           s_.source.c_str(), s_.output.c_str(),
                           s_.exclusive ? "exclusive" : "shared", s_.block, s_.targetMs, seconds_);
  if (latSamples_ > 0)
    out += format(
        "  timestamp latency vs source presentation: mean %.2f ms, min %.2f ms, max %.2f ms (%lld samples, first "
        "3 s excluded)\n",
        latSum_ / static_cast<double>(latSamples_), latMin_, latMax_, latSamples_);
  else
    out += "  no latency samples (no audio captured, or device gave no timestamps)\n";
  if (relaySeconds_ > 0)
    out += format(
        "  relay buffering (conservative): mean %.2f ms, worst 1-s %.2f ms | output driver+DAC per device clock: "
        "%.2f ms\n",
        relaySum_ / relaySeconds_, relayWorst_, driverDacSum_ / relaySeconds_);
  if (arrivalSeconds_ > 0)
    out += format(
        "  source timestamp vs arrival: %+.2f ms (negative = source reports a future presentation time)\n",
        arrivalMeanSum_ / arrivalSeconds_);
  out += format(
      "  underruns %d, overflows %d, discontinuities %d | DSP worst block %.0f us | input peak max %.1f dBFS\n",
      underruns, overflows, discontinuities, dspWorst_, peakMax_);
  return out;
}

}  // namespace korvane::relay
