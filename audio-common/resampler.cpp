#include "audio-common/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace korvane::audio {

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
  filter.assign(4 * static_cast<std::size_t>(taps), 0.0f);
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

namespace {

// Where one output frame reads: its first history frame, its table row and the fraction
// towards the next row.
struct Tap {
  std::size_t base = 0;
  const float* r0 = nullptr;
  float t = 0.0f;
};

}  // namespace

std::size_t Resampler::process(float* out, std::size_t outFrames) {
  const std::int32_t half = taps / 2;
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t tapCount = static_cast<std::size_t>(taps);
  std::size_t produced = 0;
  // Stereo, four output frames at a time: eight independent sums that the processor can run side
  // by side. Each frame's filter, position and sums are exactly those of the one-frame loop
  // below (every sum still runs in increasing k), so the output is the same to the bit.
  if (ch == 2 && filter.size() >= 4 * tapCount) {
    constexpr std::size_t kGroup = 4;
    while (produced + kGroup <= outFrames) {
      double pos[kGroup];
      pos[0] = position;
      for (std::size_t j = 1; j < kGroup; ++j) pos[j] = pos[j - 1] + ratio;
      Tap tap[kGroup];
      bool readable = true;
      for (std::size_t j = 0; j < kGroup && readable; ++j) {
        if (!(pos[j] >= half - 1) || !std::isfinite(pos[j])) {
          readable = false;
          break;
        }
        const double baseD = std::floor(pos[j]);
        if (baseD + half >= static_cast<double>(filled)) {
          readable = false;
          break;
        }
        tap[j].base = static_cast<std::size_t>(baseD);
        const double phase = (pos[j] - baseD) * phases;
        auto row = static_cast<std::size_t>(phase);
        if (row >= static_cast<std::size_t>(phases)) row = static_cast<std::size_t>(phases) - 1;
        tap[j].t = static_cast<float>(phase - static_cast<double>(row));
        tap[j].r0 = &table[row * tapCount];
      }
      if (!readable) break;  // the one-frame loop finds where the history ends
      for (std::size_t j = 0; j < kGroup; ++j) {
        const float* r0 = tap[j].r0;
        const float* r1 = r0 + tapCount;
        const float t = tap[j].t;
        float* f = &filter[j * tapCount];
        for (std::size_t k = 0; k < tapCount; ++k) f[k] = r0[k] + (r1[k] - r0[k]) * t;
      }
      const float* f0 = &filter[0];
      const float* f1 = f0 + tapCount;
      const float* f2 = f1 + tapCount;
      const float* f3 = f2 + tapCount;
      const float* h0 = &history[(tap[0].base + 1 - static_cast<std::size_t>(half)) * 2];
      const float* h1 = &history[(tap[1].base + 1 - static_cast<std::size_t>(half)) * 2];
      const float* h2 = &history[(tap[2].base + 1 - static_cast<std::size_t>(half)) * 2];
      const float* h3 = &history[(tap[3].base + 1 - static_cast<std::size_t>(half)) * 2];
      float l0 = 0.0f, r0 = 0.0f, l1 = 0.0f, r1 = 0.0f, l2 = 0.0f, r2 = 0.0f, l3 = 0.0f, r3 = 0.0f;
      for (std::size_t k = 0; k < tapCount; ++k) {
        l0 += f0[k] * h0[2 * k];
        r0 += f0[k] * h0[2 * k + 1];
        l1 += f1[k] * h1[2 * k];
        r1 += f1[k] * h1[2 * k + 1];
        l2 += f2[k] * h2[2 * k];
        r2 += f2[k] * h2[2 * k + 1];
        l3 += f3[k] * h3[2 * k];
        r3 += f3[k] * h3[2 * k + 1];
      }
      float* dst = out + produced * 2;
      dst[0] = l0;
      dst[1] = r0;
      dst[2] = l1;
      dst[3] = r1;
      dst[4] = l2;
      dst[5] = r2;
      dst[6] = l3;
      dst[7] = r3;
      position = pos[kGroup - 1] + ratio;
      produced += kGroup;
    }
  }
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

}  // namespace korvane::audio
