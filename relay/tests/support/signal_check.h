#pragma once
// Measurements on recorded output for the engine tests: levels, silent stretches, and the
// frequency and signal-to-noise ratio of a sine.
#include <cstddef>
#include <vector>

// RMS of one channel of interleaved frames [from, to).
double channelRms(const std::vector<float>& samples, int channels, int channel, std::size_t from, std::size_t to);

// The first frame at which any channel is not zero; the frame count when there is none.
std::size_t firstSoundFrame(const std::vector<float>& samples, int channels);

// The quietest window (in dB relative to the RMS of the whole stretch) among consecutive windows of
// `window` frames of one channel in [from, to): a gap or a dropout shows as a deep dip.
double quietestWindowDb(const std::vector<float>& samples, int channels, int channel, std::size_t from,
                        std::size_t to, std::size_t window);

struct SineMeasure {
    double frequency = 0.0;  // Hz
    double snrDb = 0.0;      // power near the tone against everything else above 20 Hz
};

// Kaiser-windowed spectrum (65536 frames from `from`) of one channel at the given rate.
SineMeasure measureSine(const std::vector<float>& samples, int channels, int channel, std::size_t from, double rate);
