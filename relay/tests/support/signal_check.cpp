#include "relay/tests/support/signal_check.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>

double channelRms(const std::vector<float>& samples, int channels, int channel, std::size_t from, std::size_t to) {
    const auto ch = static_cast<std::size_t>(channels);
    to = std::min(to, samples.size() / ch);
    if (to <= from) return 0.0;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        const double v = samples[i * ch + static_cast<std::size_t>(channel)];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

std::size_t firstSoundFrame(const std::vector<float>& samples, int channels) {
    const auto ch = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != 0.0f) return i / ch;
    return samples.size() / ch;
}

double quietestWindowDb(const std::vector<float>& samples, int channels, int channel, std::size_t from,
                        std::size_t to, std::size_t window) {
    const double whole = channelRms(samples, channels, channel, from, to);
    double quietest = 1e300;
    for (std::size_t at = from; at + window <= to; at += window)
        quietest = std::min(quietest, channelRms(samples, channels, channel, at, at + window));
    if (whole <= 0.0) return -300.0;
    return 20.0 * std::log10(std::max(quietest, 1e-15) / whole);
}

SineMeasure measureSine(const std::vector<float>& samples, int channels, int channel, std::size_t from, double rate) {
    constexpr int n = 65536;
    constexpr double beta = 20.0;
    SineMeasure m;
    const auto ch = static_cast<std::size_t>(channels);
    if (samples.size() / ch < from + n) return m;
    std::vector<float> x(n);
    const double i0 = std::cyl_bessel_i(0.0, beta);
    for (int i = 0; i < n; ++i) {
        const double r = 2.0 * i / (n - 1) - 1.0;
        const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0;
        x[static_cast<std::size_t>(i)] =
            static_cast<float>(w * samples[(from + static_cast<std::size_t>(i)) * ch + static_cast<std::size_t>(channel)]);
    }
    std::vector<kiss_fft_cpx> spectrum(n / 2 + 1);
    kiss_fftr_cfg plan = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    kiss_fftr(plan, x.data(), spectrum.data());
    kiss_fftr_free(plan);
    std::vector<double> power(spectrum.size());
    for (std::size_t k = 0; k < spectrum.size(); ++k)
        power[k] = static_cast<double>(spectrum[k].r) * spectrum[k].r + static_cast<double>(spectrum[k].i) * spectrum[k].i;
    const std::size_t lowest = static_cast<std::size_t>(20.0 * n / rate);
    std::size_t peak = lowest;
    for (std::size_t k = lowest; k + 1 < power.size(); ++k)
        if (power[k] > power[peak]) peak = k;
    // Parabolic interpolation of the log magnitude around the peak.
    const double a = std::log(power[peak - 1] + 1e-300), b = std::log(power[peak] + 1e-300),
                 c = std::log(power[peak + 1] + 1e-300);
    const double offset = 0.5 * (a - c) / (a - 2.0 * b + c);
    m.frequency = (static_cast<double>(peak) + offset) * rate / n;
    // The tone's main lobe is about 7 bins wide each way; slow clock corrections widen it a little.
    const std::size_t lobe = 24;
    double signal = 0.0, noise = 0.0;
    for (std::size_t k = lowest; k < power.size(); ++k)
        (k + lobe >= peak && k <= peak + lobe ? signal : noise) += power[k];
    m.snrDb = 10.0 * std::log10(signal / std::max(noise, 1e-300));
    return m;
}
