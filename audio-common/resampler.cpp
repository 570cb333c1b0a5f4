#include "audio-common/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

double besselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 49; ++k) {
    const double f = x / (2.0 * k);
    term *= f * f;
    sum += term;
    if (term < sum * 1e-12) break;
  }
  return sum;
}

void Resampler::init(std::int32_t channelCount, std::size_t inputCapacity, std::int32_t tapCount,
                     std::int32_t phaseCount, double cutoff, double beta) {
  channels = std::max<std::int32_t>(channelCount, 0);
  taps = std::clamp<std::int32_t>(tapCount - (tapCount & 1), 8, 128);  // down to even, then 8..128
  phases = std::max<std::int32_t>(phaseCount, 1);
  capacity = inputCapacity + static_cast<std::size_t>(taps) + 4;
  history.assign(capacity * static_cast<std::size_t>(channels), 0.0f);
  filter.assign(static_cast<std::size_t>(taps), 0.0f);
  table.assign(static_cast<std::size_t>(phases + 1) * static_cast<std::size_t>(taps), 0.0f);

  const std::int32_t half = taps / 2;
  const double i0 = besselI0(beta);
  for (std::int32_t p = 0; p <= phases; ++p) {
    const double frac = static_cast<double>(p) / phases;
    float* row = &table[static_cast<std::size_t>(p) * static_cast<std::size_t>(taps)];
    double sum = 0.0;
    for (std::int32_t j = 0; j < taps; ++j) {
      const double x = j - half + 1 - frac;
      const double px = std::numbers::pi * cutoff * x;
      const double s = x == 0.0 ? 1.0 : std::sin(px) / px;
      const double r = x / half;
      const double w = std::fabs(r) >= 1.0 ? 0.0 : besselI0(beta * std::sqrt(1.0 - r * r)) / i0;
      row[j] = static_cast<float>(w * s);
      sum += w * s;
    }
    const float fsum = static_cast<float>(sum);
    for (std::int32_t j = 0; j < taps; ++j) row[j] /= fsum;
  }
  filled = static_cast<std::size_t>(half - 1);
  position = half - 1;
}

void Resampler::reset() {
  std::fill(history.begin(), history.end(), 0.0f);
  filled = static_cast<std::size_t>(taps / 2 - 1);
  position = taps / 2 - 1;
}

std::size_t Resampler::push(const float* frames, std::size_t count) {
  const std::size_t room = capacity > filled ? capacity - filled : 0;
  const std::size_t taken = std::min(count, room);
  const std::size_t ch = static_cast<std::size_t>(channels);
  if (taken > 0) std::memcpy(&history[filled * ch], frames, taken * ch * sizeof(float));
  filled += taken;
  return taken;
}

std::size_t Resampler::inputNeeded(std::size_t outFrames) const {
  if (outFrames == 0) return 0;
  const double last = std::floor(static_cast<double>(outFrames - 1) * ratio + position);
  if (!std::isfinite(last)) return 0;
  const double need = last + taps / 2 + 1;
  const double have = static_cast<double>(filled);
  return need > have ? static_cast<std::size_t>(need - have) : 0;
}

std::size_t Resampler::process(float* out, std::size_t outFrames) {
  const std::int32_t half = taps / 2;
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t tapCount = static_cast<std::size_t>(taps);
  std::size_t produced = 0;
  for (; produced < outFrames; ++produced) {
    // A position before the first held frame (a negative or non-number ratio) cannot be read.
    if (!(position >= half - 1) || !std::isfinite(position)) break;
    const double baseD = std::floor(position);
    if (baseD + half >= static_cast<double>(filled)) break;
    const auto base = static_cast<std::size_t>(baseD);
    const double phase = (position - baseD) * phases;
    auto row = static_cast<std::size_t>(phase);
    if (row >= static_cast<std::size_t>(phases)) row = static_cast<std::size_t>(phases) - 1;
    const float t = static_cast<float>(phase - static_cast<double>(row));
    const float* r0 = &table[row * tapCount];
    const float* r1 = r0 + tapCount;
    for (std::size_t k = 0; k < tapCount; ++k) filter[k] = r0[k] + (r1[k] - r0[k]) * t;
    const float* frames = &history[(base + 1 - static_cast<std::size_t>(half)) * ch];
    float* dst = out + produced * ch;
    if (ch == 2) {
      // Both channels in one pass; each sum still runs in increasing k.
      float accL = 0.0f, accR = 0.0f;
      for (std::size_t k = 0; k < tapCount; ++k) {
        accL += filter[k] * frames[2 * k];
        accR += filter[k] * frames[2 * k + 1];
      }
      dst[0] = accL;
      dst[1] = accR;
    } else {
      for (std::size_t c = 0; c < ch; ++c) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < tapCount; ++k) acc += filter[k] * frames[k * ch + c];
        dst[c] = acc;
      }
    }
    position += ratio;
  }
  // Drop the frames that no later output needs.
  if (std::isfinite(position)) {
    const double dropD = std::floor(position) - half + 1;
    if (dropD > 0) {
      const std::size_t drop = std::min(filled, static_cast<std::size_t>(dropD));
      if (drop > 0) {
        std::memmove(history.data(), &history[drop * ch], (filled - drop) * ch * sizeof(float));
        filled -= drop;
        position -= static_cast<double>(drop);
      }
    }
  }
  return produced;
}
