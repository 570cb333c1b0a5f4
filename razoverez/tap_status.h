#pragma once
// The status lines on standard output: one a second while the mix runs, as JSON (the form the
// desktop application reads) or as a short text line for a person.
#include <cstdint>
#include <cstdio>
#include <string>

#include "razoverez/mix_source.h"
#include "razoverez/tap_flags.h"

namespace korvane::razoverez {

inline constexpr int kBandCount = 8;

// What the mix loop measures for the status lines (main thread only).
struct OutputMeter {
  std::int64_t nextStatusNs = 0;  // when the next line is due
  std::int64_t outFrames = 0;     // frames that the sums cover
  double outSumSq = 0.0;          // energy of the left output channel
  double bandSumSq[kBandCount] = {};
};

// 20 log10 of a peak or gain, floor 1e-9 (-180 dB); a value that is not a number counts as the
// floor and one above the float range as its largest value, so the figure always prints as a
// JSON number.
double peakToDb(float value);
// 10 log10(sum / frames), -200 when there are no frames, the mean square is below 1e-20 or the
// sum is not a number.
double levelDb(double sum, std::int64_t frames);

class StatusWriter {
 public:
  StatusWriter(const SourceList& sources, TapFlags& flags, bool json, double seconds,
               std::FILE* out)
      : sources_(sources), flags_(flags), json_(json), seconds_(seconds), out_(out) {}

  // At the end of a pass that handed a block to the device, with the pass's time: writes a line
  // when one is due, moves the due time on by a second and sets stop once --seconds is reached.
  void write(std::int64_t passNs, OutputMeter& meter);

  // The lines themselves (they take the peaks and, in JSON, the limiter gain and the sums).
  std::string jsonLine(double elapsed, OutputMeter& meter);
  std::string textLine(double elapsed);

 private:
  const SourceList& sources_;
  TapFlags& flags_;
  bool json_;
  double seconds_;
  std::FILE* out_;
};

}  // namespace korvane::razoverez
