/*
 * Turns what the sources and the mix loop have measured into status lines. write() returns at once
 * until a line is due, then builds the JSON or the text form and prints it. Building a line also
 * takes what it reports: peaks go back to zero, and the JSON form resets the limiter gain and the
 * output sums too, so those figures cover the time since the line before.
 */
#include "razoverez/tap_status.h"

#include <cmath>
#include <limits>

namespace korvane::razoverez {

namespace {

void append(std::string& line, const char* format, auto... values) {
  char buffer[256];
  const int n = std::snprintf(buffer, sizeof buffer, format, values...);
  // snprintf returns the length the text needed, not what it stored: for 300 characters n is 300
  // while the buffer holds 255 and the terminator, hence the cap.
  if (n > 0) line.append(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}

const char* word(bool value) { return value ? "true" : "false"; }

float takePeak(MixSource& source) { return source.peak.exchange(0.0f); }

}  // namespace

double peakToDb(float value) {
  // A NaN compares false with everything, so max() alone would return it. Silence becomes 1e-9, or
  // -180 dB; 0.5 gives -6.0.
  float m = std::isnan(value) ? 1e-9f : std::max(value, 1e-9f);
  m = std::min(m, std::numeric_limits<float>::max());
  return 20.0 * static_cast<double>(std::log10(m));
}

double levelDb(double sum, std::int64_t frames) {
  if (frames == 0) return -200.0;
  const double f = static_cast<double>(frames);
  // A NaN sum fails the comparison, an infinite one the second test. A sum of 120 over 48000
  // frames is a mean square of 0.0025, so -26.0 dB.
  if (sum > f * 1e-20 && std::isfinite(sum)) return 10.0 * std::log10(sum / f);
  return -200.0;
}

std::string StatusWriter::jsonLine(double elapsed, OutputMeter& meter) {
  std::string line;
  line.reserve(512 + 160 * sources_.size());
  append(line, "{\"t\":%d,\"sources\":[", static_cast<int>(elapsed));
  bool first = true;
  for (const auto& source : sources_) {
    const long long firstAudio = source->firstAudioMs.load();
    const long long gaps = source->gaps;
    const long long underruns = source->underruns;
    const double drift = source->drift.output * 1e6;
    const double peak = peakToDb(takePeak(*source));
    append(line,
           "%s{\"ok\":%s,\"peakDb\":%.1f,\"driftPpm\":%.0f,\"underruns\":%lld,\"gaps\":%lld,"
           "\"firstAudioMs\":%lld}",
           first ? "" : ",", word(source->ok.load()), peak, drift, underruns, gaps, firstAudio);
    first = false;
  }
  append(line, "],\"outRmsDb\":%f,\"bandsL\":[", levelDb(meter.outSumSq, meter.outFrames));
  for (int b = 0; b < kBandCount; ++b) {
    append(line, "%s%f", b == 0 ? "" : ",", levelDb(meter.bandSumSq[b], meter.outFrames));
    meter.bandSumSq[b] = 0.0;
  }
  const bool shield = flags_.peakShield.load();
  const int cueLift = flags_.cueLift.load();
  const bool paused = flags_.paused.load();
  const double limitDb = peakToDb(flags_.limitMinGain.exchange(1.0f));
  append(line, "],\"limitDb\":%.1f,\"paused\":%s,\"cueLift\":%d,\"peakShield\":%s}\n", limitDb,
         word(paused), cueLift, word(shield));
  // Cleared last: outFrames divides the output sum and the bands above, and a zero there would
  // turn the levels still to be printed into -200.
  meter.outSumSq = 0.0;
  meter.outFrames = 0;
  return line;
}

std::string StatusWriter::textLine(double elapsed) {
  std::string line;
  append(line, "%5.0f s |", elapsed);
  long long underruns = 0, gaps = 0;
  for (const auto& source : sources_) {
    const double peak = peakToDb(takePeak(*source));
    // The name is the user's text of any length: appended whole, never cut.
    line += ' ';
    line += source->name;
    append(line, " %s %.0f dB, %+.0f ppm |", source->ok.load() ? "on" : "FAILED", peak,
           source->drift.output * 1e6);
    underruns += source->underruns;
    gaps += source->gaps;
  }
  append(line, " underruns %lld, quiet gaps %lld\n", underruns, gaps);
  return line;
}

void StatusWriter::write(std::int64_t passNs, OutputMeter& meter) {
  if (passNs < meter.nextStatusNs) return;
  const double elapsed = static_cast<double>(passNs - flags_.startNs.load()) * 1e-9;
  if (json_) {
    const std::string line = jsonLine(elapsed, meter);
    // One write and one flush per line, so that each line leaves the process whole; a reader
    // that has gone away only loses the line.
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  } else {
    const std::string line = textLine(elapsed);
    std::fwrite(line.data(), 1, line.size(), out_);
  }
  // Counted from the old due time, not from passNs, so one late pass does not push the later lines
  // back.
  meter.nextStatusNs += 1000000000;
  // Reached only after a line has gone out, so a run with a limit ends on a complete line; 0 means
  // no limit.
  if (seconds_ > 0 && elapsed >= seconds_) flags_.stop.exchange(true);
}

}  // namespace korvane::razoverez
