#pragma once
// Measurements on recorded output for the engine tests: levels, silent stretches, and the
// frequency and signal-to-noise ratio of a sine.
#include <cstddef>
#include <utility>
#include <vector>

namespace korvane::relay {

// RMS of one channel of interleaved frames [from, to).
double channelRms(const std::vector<float>& samples, int channels, int channel, std::size_t from,
                  std::size_t to);

// The first frame at which any channel is not zero; the frame count when there is none.
std::size_t firstSoundFrame(const std::vector<float>& samples, int channels);

// The frequency of the strongest tone of one channel, from the Kaiser-windowed spectrum of 65536
// frames from `from` (0 when there are not that many).
double sineFrequency(const std::vector<float>& samples, int channels, int channel, std::size_t from,
                     double rate);

// Signal-to-residual ratio of a sine of about `hz` over `count` frames from `from`: each window of
// `window` frames (4 ms by default) is fitted with a sine whose amplitude and phase may change
// within it (a quadratic in time), so that the drift controller's small steps of pitch count as
// signal, and everything the seven-term fit leaves over (noise, distortion, clicks; a short window
// absorbs only 7/window of white noise) counts as residual. In dB over the whole stretch. Windows
// that touch one of the `skip` spans (first frame, frame count) are left out.
double sineResidualDb(const std::vector<float>& samples, int channels, int channel,
                      std::size_t from, std::size_t count, double rate, double hz,
                      const std::vector<std::pair<std::size_t, std::size_t>>& skip = {},
                      std::size_t window = 192);

}  // namespace korvane::relay
