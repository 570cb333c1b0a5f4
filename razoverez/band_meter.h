#pragma once
// The band meter of the output's left channel: eight octave bands around 63 Hz to 8 kHz, each a
// fourth-order high-pass (two equal sections) followed by a fourth-order low-pass (two equal
// sections), and the energy that each band and the whole channel let through.
#include <cstddef>

#include "razoverez/tap_status.h"

namespace korvane::razoverez {

class BandMeter {
 public:
  // Designs the eight bands for the rate (the states start at 0 and are never reset).
  void design(double sampleRate);
  bool designed() const { return designed_; }

  // Runs the left samples of frames interleaved stereo frames through every band, adding each
  // sample's square to outSumSq and each band's output squared to bandSumSq[band]. Each section
  // works in double and hands a float to the next one, band by band exactly as a loop over the
  // bands would, so the sums are the same to the bit; the bands just run side by side, four at a
  // time, their sections in a pipeline.
  void run(const float* frames, std::size_t count, double& outSumSq, double* bandSumSq);

  // The sections, [section][band]: the bands side by side, so that one section of several bands
  // runs at once.
  struct Sections {
    double b0[4][kBandCount] = {}, b1[4][kBandCount] = {}, b2[4][kBandCount] = {};
    double a1[4][kBandCount] = {}, a2[4][kBandCount] = {};
    double z1[4][kBandCount] = {}, z2[4][kBandCount] = {};
  };

 private:
  Sections sections_;
  bool designed_ = false;
};

}  // namespace korvane::razoverez
