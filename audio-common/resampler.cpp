#include "audio-common/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "audio-common/cpu_features.h"

#if KORVANE_HAVE_AVX2_PATH
#include <immintrin.h>
#endif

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

void Resampler::prepare(std::int32_t channelCount, std::size_t inputCapacity, std::int32_t tapCount,
                        std::int32_t phaseCount, double cutoff, double beta) {
  channels = std::max<std::int32_t>(channelCount, 0);
  taps = std::clamp<std::int32_t>(tapCount - (tapCount & 1), 8, 128);  // down to even, then 8..128
  phases = std::max<std::int32_t>(phaseCount, 1);
  auto rows = std::make_shared<std::vector<float>>(static_cast<std::size_t>(phases + 1) *
                                                   static_cast<std::size_t>(taps));

  const std::int32_t half = taps / 2;
  const double i0 = besselI0(beta);
  for (std::int32_t p = 0; p <= phases; ++p) {
    const double frac = static_cast<double>(p) / phases;
    float* row = &(*rows)[static_cast<std::size_t>(p) * static_cast<std::size_t>(taps)];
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
  tableRows = std::move(rows);
  table = *tableRows;
  prepareHistory(inputCapacity);
}

void Resampler::prepareLike(const Resampler& model, std::size_t inputCapacity) {
  channels = model.channels;
  taps = model.taps;
  phases = model.phases;
  tableRows = model.tableRows;
  table = model.table;
  prepareHistory(inputCapacity);
}

void Resampler::prepareHistory(std::size_t inputCapacity) {
  capacity = inputCapacity + static_cast<std::size_t>(taps) + 4;
  history.assign(capacity * static_cast<std::size_t>(channels), 0.0f);
  filter.assign(4 * static_cast<std::size_t>(taps), 0.0f);
  planar.clear();
  if (channels == 2 && taps % 8 == 0 && cpuHasAvx2()) planar.assign(2 * capacity, 0.0f);
  filled = static_cast<std::size_t>(taps / 2 - 1);
  position = taps / 2 - 1;
}

void Resampler::reset() {
  std::fill(history.begin(), history.end(), 0.0f);
  std::fill(planar.begin(), planar.end(), 0.0f);
  filled = static_cast<std::size_t>(taps / 2 - 1);
  position = taps / 2 - 1;
}

std::size_t Resampler::push(const float* frames, std::size_t count) {
  const std::size_t room = capacity > filled ? capacity - filled : 0;
  const std::size_t taken = std::min(count, room);
  const std::size_t ch = static_cast<std::size_t>(channels);
  if (taken > 0) std::memcpy(&history[filled * ch], frames, taken * ch * sizeof(float));
  if (!planar.empty()) {
    float* left = &planar[filled];
    float* right = &planar[capacity + filled];
    for (std::size_t j = 0; j < taken; ++j) {
      left[j] = frames[2 * j];
      right[j] = frames[2 * j + 1];
    }
  }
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

// Where frame j of a group reads, or false when it cannot be read (past the held history, or a
// position before the first held frame: a negative or non-number ratio).
bool locate(const Resampler& r, double pos, Tap& tap) {
  const std::int32_t half = r.taps / 2;
  if (!(pos >= half - 1) || !std::isfinite(pos)) return false;
  const double baseD = std::floor(pos);
  if (baseD + half >= static_cast<double>(r.filled)) return false;
  tap.base = static_cast<std::size_t>(baseD);
  const double phase = (pos - baseD) * r.phases;
  auto row = static_cast<std::size_t>(phase);
  if (row >= static_cast<std::size_t>(r.phases)) row = static_cast<std::size_t>(r.phases) - 1;
  tap.t = static_cast<float>(phase - static_cast<double>(row));
  tap.r0 = &r.table[row * static_cast<std::size_t>(r.taps)];
  return true;
}

#if KORVANE_HAVE_AVX2_PATH
// Eight stereo output frames whose first history frames follow one another (base, base + 1, ...),
// sixteen sums in two registers: lane j of the left (right) register is frame j's left (right)
// sum. Every filter tap is interpolated and every sum runs in increasing k exactly as in the
// one-frame loop, one rounding per operation, so the output is the same to the bit.
// taps must be a multiple of 8; left and right point at the planar history's first frame of
// frame 0.
KORVANE_AVX2_TARGET void stereoEight(const Tap* tap, std::size_t taps, const float* left,
                                     const float* right, float* out) {
  __m256 accL = _mm256_setzero_ps(), accR = _mm256_setzero_ps();
  __m256 t[8];
  for (int j = 0; j < 8; ++j) t[j] = _mm256_set1_ps(tap[j].t);
  for (std::size_t kk = 0; kk < taps; kk += 8) {
    // Taps kk..kk+7 of the eight filters, one filter per register ...
    __m256 f[8];
    for (int j = 0; j < 8; ++j) {
      const __m256 a = _mm256_loadu_ps(tap[j].r0 + kk);
      const __m256 b = _mm256_loadu_ps(tap[j].r0 + taps + kk);
      f[j] = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), t[j]));
    }
    // ... turned into one tap per register, lane j from filter j.
    const __m256 u0 = _mm256_unpacklo_ps(f[0], f[1]), u1 = _mm256_unpackhi_ps(f[0], f[1]);
    const __m256 u2 = _mm256_unpacklo_ps(f[2], f[3]), u3 = _mm256_unpackhi_ps(f[2], f[3]);
    const __m256 u4 = _mm256_unpacklo_ps(f[4], f[5]), u5 = _mm256_unpackhi_ps(f[4], f[5]);
    const __m256 u6 = _mm256_unpacklo_ps(f[6], f[7]), u7 = _mm256_unpackhi_ps(f[6], f[7]);
    const __m256 v0 = _mm256_shuffle_ps(u0, u2, 0x44), v1 = _mm256_shuffle_ps(u0, u2, 0xEE);
    const __m256 v2 = _mm256_shuffle_ps(u1, u3, 0x44), v3 = _mm256_shuffle_ps(u1, u3, 0xEE);
    const __m256 v4 = _mm256_shuffle_ps(u4, u6, 0x44), v5 = _mm256_shuffle_ps(u4, u6, 0xEE);
    const __m256 v6 = _mm256_shuffle_ps(u5, u7, 0x44), v7 = _mm256_shuffle_ps(u5, u7, 0xEE);
    const __m256 c[8] = {
        _mm256_permute2f128_ps(v0, v4, 0x20), _mm256_permute2f128_ps(v1, v5, 0x20),
        _mm256_permute2f128_ps(v2, v6, 0x20), _mm256_permute2f128_ps(v3, v7, 0x20),
        _mm256_permute2f128_ps(v0, v4, 0x31), _mm256_permute2f128_ps(v1, v5, 0x31),
        _mm256_permute2f128_ps(v2, v6, 0x31), _mm256_permute2f128_ps(v3, v7, 0x31)};
    for (int m = 0; m < 8; ++m) {
      // History frames kk+m .. kk+m+7 (frame j reads frame kk+m+j), left and right.
      const std::size_t k = kk + static_cast<std::size_t>(m);
      accL = _mm256_add_ps(accL, _mm256_mul_ps(c[m], _mm256_loadu_ps(left + k)));
      accR = _mm256_add_ps(accR, _mm256_mul_ps(c[m], _mm256_loadu_ps(right + k)));
    }
  }
  const __m256 lo = _mm256_unpacklo_ps(accL, accR);  // frames 0 1 | 4 5
  const __m256 hi = _mm256_unpackhi_ps(accL, accR);  // frames 2 3 | 6 7
  _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}
#endif

}  // namespace

std::size_t Resampler::process(float* out, std::size_t outFrames) {
  const std::int32_t half = taps / 2;
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t tapCount = static_cast<std::size_t>(taps);
  std::size_t produced = 0;
  // Stereo, four output frames at a time: eight independent sums that the processor can run side
  // by side. Each frame's filter, position and sums are exactly those of the one-frame loop
  // below (every sum still runs in increasing k), so the output is the same to the bit.
#if KORVANE_HAVE_AVX2_PATH
  // Eight frames at a time where their history frames follow one another (a ratio near 1 keeps
  // them so for thousands of frames in a row).
  if (!planar.empty()) {
    constexpr std::size_t kGroup = 8;
    while (produced + kGroup <= outFrames) {
      Tap tap[kGroup];
      double pos = position;
      bool eight = true;
      for (std::size_t j = 0; j < kGroup && eight; ++j) {
        eight = locate(*this, pos, tap[j]) && tap[j].base == tap[0].base + j;
        if (j + 1 < kGroup) pos += ratio;
      }
      if (!eight) break;  // the loops below find what to do
      const std::size_t first = tap[0].base + 1 - static_cast<std::size_t>(half);
      stereoEight(tap, tapCount, &planar[first], &planar[capacity + first], out + produced * 2);
      position = pos + ratio;
      produced += kGroup;
    }
  }
#endif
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
        if (!planar.empty()) {
          std::memmove(planar.data(), &planar[drop], (filled - drop) * sizeof(float));
          std::memmove(&planar[capacity], &planar[capacity + drop],
                       (filled - drop) * sizeof(float));
        }
        filled -= drop;
        position -= static_cast<double>(drop);
      }
    }
  }
  return produced;
}

}  // namespace korvane::audio
