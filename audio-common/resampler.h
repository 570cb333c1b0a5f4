#pragma once
// Polyphase windowed-sinc resampler (Kaiser window) with a ratio that may change before every
// call, for interleaved float frames.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvane::audio {

// The modified Bessel function of the first kind, order 0 (power series).
double besselI0(double x);

struct Resampler {
  std::int32_t channels = 0;
  std::int32_t taps = 0;  // even, 8..128 after init
  std::int32_t phases = 0;
  double ratio = 1.0;     // input frames consumed per output frame
  double position = 0.0;  // fractional history index of the next output frame
  // (phases + 1) rows of taps; row p is the filter for offset p / phases. The rows are never
  // written after prepare, so resamplers prepared alike share them (tableRows holds them).
  std::span<const float> table;
  std::shared_ptr<const std::vector<float>> tableRows;
  std::vector<float> history;  // capacity frames of channels samples, interleaved
  std::size_t filled = 0;      // frames held in history
  std::size_t capacity = 0;    // input capacity + taps + 4
  std::vector<float> filter;   // scratch: the interpolated rows of up to four output frames
  // Stereo with taps a multiple of 8 on AVX2 processors: the history once more, planar (capacity
  // left samples, then capacity right ones), for the eight-frame path. Empty otherwise.
  std::vector<float> planar;

  // Builds the table and clears the history. Allocates: not for the audio thread.
  void prepare(std::int32_t channels, std::size_t inputCapacity, std::int32_t taps,
               std::int32_t phases, double cutoff, double beta);
  // The same as prepare with model's channels, taps, phases, cutoff and beta, sharing model's
  // table instead of building another. Allocates: not for the audio thread.
  void prepareLike(const Resampler& model, std::size_t inputCapacity);
  // Empties the history so that output starts again from silence (the state init leaves),
  // keeping the table and the ratio. Allocates nothing.
  void reset();
  // Appends up to count interleaved frames; returns how many fitted.
  std::size_t push(const float* frames, std::size_t count);
  // How many more input frames process needs to produce outFrames at the current ratio.
  std::size_t inputNeeded(std::size_t outFrames) const;
  // Writes up to outFrames interleaved frames; fewer when the history runs out.
  std::size_t process(float* out, std::size_t outFrames);

 private:
  // The history, scratch and planar copy for inputCapacity frames, emptied.
  void prepareHistory(std::size_t inputCapacity);
};

}  // namespace korvane::audio
