/*
 * Measures level, onset, pitch and purity of interleaved float recordings. Positions are in
 * frames, and a channel's sample lies at frame * channels + channel, so channels must be above
 * zero. sineFrequency() finds a tone from one long windowed spectrum, while sineResidualDb() takes
 * the frequency as given and fits short windows with the help of solve(). The functions share no
 * state.
 */
#include "relay/tests/support/signal_check.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>

namespace korvane::relay {

double channelRms(const std::vector<float>& samples, int channels, int channel, std::size_t from,
                  std::size_t to) {
  const auto ch = static_cast<std::size_t>(channels);
  to = std::min(to, samples.size() / ch);
  // A range that is empty, or becomes so when clamped to the recording, gives 0 and avoids a
  // division by zero.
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

double sineFrequency(const std::vector<float>& samples, int channels, int channel, std::size_t from,
                     double rate) {
  constexpr int n = 65536;
  constexpr double beta = 20.0;
  const auto ch = static_cast<std::size_t>(channels);
  if (samples.size() / ch < from + n) return 0.0;
  std::vector<float> x(n);
  const double i0 = std::cyl_bessel_i(0.0, beta);
  for (int i = 0; i < n; ++i) {
    const double r = 2.0 * i / (n - 1) - 1.0;
    // r runs from -1 to 1 over the window; max() keeps a rounding error from putting a negative
    // number under the root.
    const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0;
    x[static_cast<std::size_t>(i)] = static_cast<float>(
        w * samples[(from + static_cast<std::size_t>(i)) * ch + static_cast<std::size_t>(channel)]);
  }
  std::vector<kiss_fft_cpx> spectrum(n / 2 + 1);
  kiss_fftr_cfg plan = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  kiss_fftr(plan, x.data(), spectrum.data());
  kiss_fftr_free(plan);
  std::vector<double> power(spectrum.size());
  for (std::size_t k = 0; k < spectrum.size(); ++k)
    power[k] = static_cast<double>(spectrum[k].r) * spectrum[k].r +
               static_cast<double>(spectrum[k].i) * spectrum[k].i;
  // Bins below 20 Hz are left out so that a constant offset cannot win: at 48000 Hz, 20 * 65536 /
  // 48000 = 27.3 starts the search at bin 27.
  const std::size_t lowest = static_cast<std::size_t>(20.0 * n / rate);
  std::size_t peak = lowest;
  for (std::size_t k = lowest; k + 1 < power.size(); ++k)
    if (power[k] > power[peak]) peak = k;
  // Parabolic interpolation of the log magnitude around the peak.
  const double a = std::log(power[peak - 1] + 1e-300), b = std::log(power[peak] + 1e-300),
               c = std::log(power[peak + 1] + 1e-300);
  // Equal neighbours give 0 and a stronger right one shifts the result up; at 48000 Hz a whole bin
  // is about 0.73 Hz.
  const double offset = 0.5 * (a - c) / (a - 2.0 * b + c);
  return (static_cast<double>(peak) + offset) * rate / n;
}

namespace {

// Solves the n x n system a x = b in place (Gaussian elimination with partial pivoting).
bool solve(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < n; ++r)
      if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) pivot = r;
    if (a[pivot * n + col] == 0.0) return false;
    for (std::size_t c = 0; c < n; ++c) std::swap(a[col * n + c], a[pivot * n + c]);
    std::swap(b[col], b[pivot]);
    // Rows above the pivot are cleared as well as those below, which leaves a diagonal matrix, so
    // the last loop needs only one division a row.
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = a[r * n + col] / a[col * n + col];
      for (std::size_t c = col; c < n; ++c) a[r * n + c] -= f * a[col * n + c];
      b[r] -= f * b[col];
    }
  }
  for (std::size_t r = 0; r < n; ++r) b[r] /= a[r * n + r];
  return true;
}

}  // namespace

double sineResidualDb(const std::vector<float>& samples, int channels, int channel,
                      std::size_t from, std::size_t count, double rate, double hz,
                      const std::vector<std::pair<std::size_t, std::size_t>>& skip,
                      std::size_t window) {
  constexpr std::size_t m = 7;  // cos, sin, t cos, t sin, t^2 cos, t^2 sin, 1
  const auto ch = static_cast<std::size_t>(channels);
  double signal = 0.0, residual = 0.0;
  std::vector<double> basis(window * m);
  // Only whole windows inside both the span and the recording count: a count of 500 with windows
  // of 192 uses 384 frames.
  for (std::size_t at = from; at + window <= from + count && (at + window) * ch <= samples.size();
       at += window) {
    bool skipped = false;
    // Overlap test on half-open ranges: the span {200, 10} drops the window from 192 to 384, since
    // 200 < 384 and 192 < 210.
    for (const auto& [first, frames] : skip)
      skipped = skipped || (first < at + window && at < first + frames);
    if (skipped) continue;
    for (std::size_t k = 0; k < window; ++k) {
      const double t = (static_cast<double>(k) - 0.5 * static_cast<double>(window)) /
                       static_cast<double>(window);
      const double phase = 2.0 * M_PI * hz * static_cast<double>(at + k) / rate;
      const double c = std::cos(phase), s = std::sin(phase);
      const double row[m] = {c, s, t * c, t * s, t * t * c, t * t * s, 1.0};
      for (std::size_t p = 0; p < m; ++p) basis[k * m + p] = row[p];
    }
    // Normal equations of the least-squares fit: a gathers the products of basis pairs, b those of
    // basis and samples, and solve() turns b into the seven weights.
    std::vector<double> a(m * m, 0.0), b(m, 0.0);
    for (std::size_t k = 0; k < window; ++k) {
      const double y = samples[(at + k) * ch + static_cast<std::size_t>(channel)];
      for (std::size_t p = 0; p < m; ++p) {
        b[p] += basis[k * m + p] * y;
        for (std::size_t q = 0; q < m; ++q) a[p * m + q] += basis[k * m + p] * basis[k * m + q];
      }
    }
    if (!solve(a, b, m)) return -300.0;
    for (std::size_t k = 0; k < window; ++k) {
      const double y = samples[(at + k) * ch + static_cast<std::size_t>(channel)];
      double fit = 0.0;
      for (std::size_t p = 0; p < m; ++p) fit += b[p] * basis[k * m + p];
      signal += y * y;
      residual += (y - fit) * (y - fit);
    }
  }
  // Silence, or no window left after skipping, gives -300 as well.
  if (signal <= 0.0) return -300.0;
  // A signal of 1000 times the residual power gives 30 dB; the floor keeps a perfect fit finite.
  return 10.0 * std::log10(signal / std::max(residual, 1e-300));
}

}  // namespace korvane::relay
