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
  const auto tapCountU = static_cast<std::size_t>(taps);
  const auto phaseCountU = static_cast<std::size_t>(phases);
  const std::size_t rowsSize = (phaseCountU + 1) * tapCountU;
  // Room to start the rows on a cache line, so that the eight-frame path's loads of eight taps
  // never straddle two lines.
  constexpr std::size_t kLine = 64 / sizeof(float);
  auto rows = std::make_shared<std::vector<float>>(rowsSize + kLine);
  const auto misalign = reinterpret_cast<std::uintptr_t>(rows->data()) % 64 / sizeof(float);
  float* first = rows->data() + (misalign == 0 ? 0 : kLine - misalign);

  const std::int32_t half = taps / 2;
  const double i0 = besselI0(beta);
  for (std::int32_t p = 0; p <= phases; ++p) {
    const double frac = static_cast<double>(p) / phases;
    float* row = first + static_cast<std::size_t>(p) * tapCountU;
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
  table = std::span<const float>(first, rowsSize);
  tableRows = std::move(rows);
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

// The frames of a stereo group of four, located as the one-frame loop locates them.
struct Tap {
  std::size_t base = 0;
  const float* r0 = nullptr;
  float t = 0.0f;
};

// Four stereo frames side by side: eight independent sums that the processor can run at once.
// Each frame's filter, position and sums are exactly those of oneFrame (every sum still runs in
// increasing k), so the output is the same to the bit. Returns 4, or 0 when a frame cannot be
// read (past the held history, or a position before the first held frame).
std::size_t stereoFour(Resampler& r, float* out) {
  const std::int32_t half = r.taps / 2;
  const auto tapCount = static_cast<std::size_t>(r.taps);
  constexpr std::size_t kGroup = 4;
  double pos[kGroup];
  pos[0] = r.position;
  for (std::size_t j = 1; j < kGroup; ++j) pos[j] = pos[j - 1] + r.ratio;
  Tap tap[kGroup];
  for (std::size_t j = 0; j < kGroup; ++j) {
    if (!(pos[j] >= half - 1) || !std::isfinite(pos[j])) return 0;
    const double baseD = std::floor(pos[j]);
    if (baseD + half >= static_cast<double>(r.filled)) return 0;
    tap[j].base = static_cast<std::size_t>(baseD);
    const double phase = (pos[j] - baseD) * r.phases;
    auto row = static_cast<std::size_t>(phase);
    if (row >= static_cast<std::size_t>(r.phases)) row = static_cast<std::size_t>(r.phases) - 1;
    tap[j].t = static_cast<float>(phase - static_cast<double>(row));
    tap[j].r0 = &r.table[row * tapCount];
  }
  for (std::size_t j = 0; j < kGroup; ++j) {
    const float* r0 = tap[j].r0;
    const float* r1 = r0 + tapCount;
    const float t = tap[j].t;
    float* f = &r.filter[j * tapCount];
    for (std::size_t k = 0; k < tapCount; ++k) f[k] = r0[k] + (r1[k] - r0[k]) * t;
  }
  const float* f0 = &r.filter[0];
  const float* f1 = f0 + tapCount;
  const float* f2 = f1 + tapCount;
  const float* f3 = f2 + tapCount;
  const float* h0 = &r.history[(tap[0].base + 1 - static_cast<std::size_t>(half)) * 2];
  const float* h1 = &r.history[(tap[1].base + 1 - static_cast<std::size_t>(half)) * 2];
  const float* h2 = &r.history[(tap[2].base + 1 - static_cast<std::size_t>(half)) * 2];
  const float* h3 = &r.history[(tap[3].base + 1 - static_cast<std::size_t>(half)) * 2];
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
  out[0] = l0;
  out[1] = r0;
  out[2] = l1;
  out[3] = r1;
  out[4] = l2;
  out[5] = r2;
  out[6] = l3;
  out[7] = r3;
  r.position = pos[kGroup - 1] + r.ratio;
  return kGroup;
}

// One output frame, the formula as it stands: the interpolated row, then per channel the sum in
// increasing k. Returns 1, or 0 when the frame cannot be read.
std::size_t oneFrame(Resampler& r, float* dst) {
  const std::int32_t half = r.taps / 2;
  const auto ch = static_cast<std::size_t>(r.channels);
  const auto tapCount = static_cast<std::size_t>(r.taps);
  // A position before the first held frame (a negative or non-number ratio) cannot be read.
  if (!(r.position >= half - 1) || !std::isfinite(r.position)) return 0;
  const double baseD = std::floor(r.position);
  if (baseD + half >= static_cast<double>(r.filled)) return 0;
  const auto base = static_cast<std::size_t>(baseD);
  const double phase = (r.position - baseD) * r.phases;
  auto row = static_cast<std::size_t>(phase);
  if (row >= static_cast<std::size_t>(r.phases)) row = static_cast<std::size_t>(r.phases) - 1;
  const float t = static_cast<float>(phase - static_cast<double>(row));
  const float* r0 = &r.table[row * tapCount];
  const float* r1 = r0 + tapCount;
  float* filter = r.filter.data();
  for (std::size_t k = 0; k < tapCount; ++k) filter[k] = r0[k] + (r1[k] - r0[k]) * t;
  const float* frames = &r.history[(base + 1 - static_cast<std::size_t>(half)) * ch];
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
  r.position += r.ratio;
  return 1;
}

#if KORVANE_HAVE_AVX2_PATH
// Eight or sixteen stereo output frames whose first history frames follow one another (base,
// base + 1, ...), located with the one-frame loop's operations on the same positions: the table
// row and fraction of each, and the planar history frame that frame 0's first tap reads.
struct Group {
  std::size_t first = 0;
  std::int32_t row[16];
  float t[16];
};

// Fills pos with the positions of n frames (each the previous plus the ratio, as the one-frame
// loop adds them) and g with where they read; false unless all n are held and follow one another.
KORVANE_AVX2_TARGET bool locateGroup(const Resampler& r, std::size_t n, double* pos, Group& g) {
  const std::int32_t half = r.taps / 2;
  pos[0] = r.position;
  for (std::size_t j = 1; j < n; ++j) pos[j] = pos[j - 1] + r.ratio;
  // Fails for non-numbers too; an infinite or backward step fails the test of consecutive bases.
  if (!(pos[0] >= half - 1) || !(std::floor(pos[n - 1]) + half < static_cast<double>(r.filled)))
    return false;
  const double base0 = std::floor(pos[0]);
  const __m256d phases = _mm256_set1_pd(r.phases);
  const __m128i lastRow = _mm_set1_epi32(r.phases - 1);
  for (std::size_t q = 0; q < n; q += 4) {
    const __m256d p = _mm256_loadu_pd(pos + q);
    const __m256d base = _mm256_floor_pd(p);
    const __m256d expected =
        _mm256_add_pd(_mm256_set1_pd(base0 + static_cast<double>(q)), _mm256_setr_pd(0, 1, 2, 3));
    if (_mm256_movemask_pd(_mm256_cmp_pd(base, expected, _CMP_EQ_OQ)) != 0xF) return false;
    const __m256d phase = _mm256_mul_pd(_mm256_sub_pd(p, base), phases);
    const __m128i row = _mm_min_epi32(_mm256_cvttpd_epi32(phase), lastRow);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(g.row + q), row);
    _mm_storeu_ps(g.t + q, _mm256_cvtpd_ps(_mm256_sub_pd(phase, _mm256_cvtepi32_pd(row))));
  }
  g.first = static_cast<std::size_t>(base0) + 1 - static_cast<std::size_t>(half);
  return true;
}

// Writes eight frames' sums, lane j of the left (right) register being frame j's left (right)
// sample, as interleaved pairs.
KORVANE_AVX2_TARGET void storePairs(__m256 left, __m256 right, float* out) {
  const __m256 lo = _mm256_unpacklo_ps(left, right);  // frames 0 1 | 4 5
  const __m256 hi = _mm256_unpackhi_ps(left, right);  // frames 2 3 | 6 7
  _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// Taps kk..kk+7 of eight filters, one filter per register (f[j] holds frame j's), turned so that
// each register holds one tap of the eight filters, lane j from frame j, and added into the eight
// frames' sums.
KORVANE_AVX2_TARGET inline __attribute__((always_inline)) void addTurned(
    const __m256* f, const float* left, const float* right, std::size_t kk, __m256& accL,
    __m256& accR) {
  const __m256 u0 = _mm256_unpacklo_ps(f[0], f[1]), u1 = _mm256_unpackhi_ps(f[0], f[1]);
  const __m256 u2 = _mm256_unpacklo_ps(f[2], f[3]), u3 = _mm256_unpackhi_ps(f[2], f[3]);
  const __m256 u4 = _mm256_unpacklo_ps(f[4], f[5]), u5 = _mm256_unpackhi_ps(f[4], f[5]);
  const __m256 u6 = _mm256_unpacklo_ps(f[6], f[7]), u7 = _mm256_unpackhi_ps(f[6], f[7]);
  const __m256 v0 = _mm256_shuffle_ps(u0, u2, 0x44), v1 = _mm256_shuffle_ps(u0, u2, 0xEE);
  const __m256 v2 = _mm256_shuffle_ps(u1, u3, 0x44), v3 = _mm256_shuffle_ps(u1, u3, 0xEE);
  const __m256 v4 = _mm256_shuffle_ps(u4, u6, 0x44), v5 = _mm256_shuffle_ps(u4, u6, 0xEE);
  const __m256 v6 = _mm256_shuffle_ps(u5, u7, 0x44), v7 = _mm256_shuffle_ps(u5, u7, 0xEE);
  const __m256 c[8] = {_mm256_permute2f128_ps(v0, v4, 0x20), _mm256_permute2f128_ps(v1, v5, 0x20),
                       _mm256_permute2f128_ps(v2, v6, 0x20), _mm256_permute2f128_ps(v3, v7, 0x20),
                       _mm256_permute2f128_ps(v0, v4, 0x31), _mm256_permute2f128_ps(v1, v5, 0x31),
                       _mm256_permute2f128_ps(v2, v6, 0x31), _mm256_permute2f128_ps(v3, v7, 0x31)};
  for (std::size_t m = 0; m < 8; ++m) {
    // History frames kk+m .. kk+m+7 (frame j reads frame kk+m+j), left and right.
    accL = _mm256_add_ps(accL, _mm256_mul_ps(c[m], _mm256_loadu_ps(left + kk + m)));
    accR = _mm256_add_ps(accR, _mm256_mul_ps(c[m], _mm256_loadu_ps(right + kk + m)));
  }
}

// Taps kk..kk+7 of eight frames added into their sums, each frame's filter interpolated along its
// own row.
KORVANE_AVX2_TARGET inline __attribute__((always_inline)) void eightRows(
    const float* const* row, const float* t, std::size_t taps, const float* left,
    const float* right, std::size_t kk, __m256& accL, __m256& accR) {
  __m256 f[8];
  for (std::size_t j = 0; j < 8; ++j) {
    const __m256 a = _mm256_loadu_ps(row[j] + kk);
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(row[j] + taps + kk), a);
    f[j] = _mm256_add_ps(a, _mm256_mul_ps(d, _mm256_set1_ps(t[j])));
  }
  addTurned(f, left, right, kk, accL, accR);
}

// The same where the first S frames read one row and the others a second one (a ratio near 1):
// each row is loaded, and the step to the next row taken, once for all of them.
template <std::size_t S>
KORVANE_AVX2_TARGET inline __attribute__((always_inline)) void twoRows(
    const float* const* row, const float* t, std::size_t taps, const float* left,
    const float* right, std::size_t kk, __m256& accL, __m256& accR) {
  const __m256 a0 = _mm256_loadu_ps(row[0] + kk);
  const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(row[0] + taps + kk), a0);
  const __m256 a1 = S < 8 ? _mm256_loadu_ps(row[7] + kk) : a0;
  const __m256 d1 = S < 8 ? _mm256_sub_ps(_mm256_loadu_ps(row[7] + taps + kk), a1) : d0;
  __m256 f[8];
  for (std::size_t j = 0; j < 8; ++j)
    f[j] = _mm256_add_ps(j < S ? a0 : a1, _mm256_mul_ps(j < S ? d0 : d1, _mm256_set1_ps(t[j])));
  addTurned(f, left, right, kk, accL, accR);
}

// Eight frames of a group by the loop that fits their rows: split is the count of frames on the
// first row when they read two rows (8 when they read one), else 0.
KORVANE_AVX2_TARGET inline __attribute__((always_inline)) void eightFrames(
    std::size_t split, const float* const* row, const float* t, std::size_t taps, const float* left,
    const float* right, std::size_t kk, __m256& accL, __m256& accR) {
  switch (split) {
    case 1:
      return twoRows<1>(row, t, taps, left, right, kk, accL, accR);
    case 2:
      return twoRows<2>(row, t, taps, left, right, kk, accL, accR);
    case 3:
      return twoRows<3>(row, t, taps, left, right, kk, accL, accR);
    case 4:
      return twoRows<4>(row, t, taps, left, right, kk, accL, accR);
    case 5:
      return twoRows<5>(row, t, taps, left, right, kk, accL, accR);
    case 6:
      return twoRows<6>(row, t, taps, left, right, kk, accL, accR);
    case 7:
      return twoRows<7>(row, t, taps, left, right, kk, accL, accR);
    case 8:
      return twoRows<8>(row, t, taps, left, right, kk, accL, accR);
    default:
      return eightRows(row, t, taps, left, right, kk, accL, accR);
  }
}

// The count of the eight frames from frame 8h on their first row when they read at most two rows,
// the first ones the first row (as frames that follow one another do); else 0.
std::size_t splitOfRows(const Group& g, std::size_t h) {
  const std::int32_t* row = g.row + 8 * h;
  std::size_t split = 1;
  while (split < 8 && row[split] == row[0]) ++split;
  for (std::size_t j = split; j < 8; ++j)
    if (row[j] != row[7]) return 0;
  return split;
}

// Eight frames (Sixteen false) or sixteen, in groups of eight as above. Every filter tap is the
// one-frame loop's (the same step, times the same fraction, plus the same row value) and every sum
// runs in increasing k with one rounding per operation, so the output is the same to the bit.
// Sixteen frames keep four sums per tap independent of one another. taps must be a multiple of 8.
template <bool Sixteen>
KORVANE_AVX2_TARGET void stereoTurned(const Resampler& r, const Group& g, float* out) {
  constexpr std::size_t n = Sixteen ? 16 : 8;
  const auto taps = static_cast<std::size_t>(r.taps);
  const float* left = &r.planar[g.first];
  const float* right = &r.planar[r.capacity + g.first];
  const float* row[n];
  for (std::size_t j = 0; j < n; ++j) row[j] = &r.table[static_cast<std::size_t>(g.row[j]) * taps];
  const std::size_t split0 = splitOfRows(g, 0);
  const std::size_t split1 = Sixteen ? splitOfRows(g, 1) : 0;
  __m256 accL0 = _mm256_setzero_ps(), accR0 = _mm256_setzero_ps();
  __m256 accL1 = _mm256_setzero_ps(), accR1 = _mm256_setzero_ps();
  for (std::size_t kk = 0; kk < taps; kk += 8) {
    eightFrames(split0, row, g.t, taps, left, right, kk, accL0, accR0);
    if (Sixteen) eightFrames(split1, row + 8, g.t + 8, taps, left + 8, right + 8, kk, accL1, accR1);
  }
  storePairs(accL0, accR0, out);
  if (Sixteen) storePairs(accL1, accR1, out + 16);
}

// As many groups of eight or sixteen frames as follow one another from the current position, up
// to frames; returns the frames written.
KORVANE_AVX2_TARGET std::size_t stereoGroups(Resampler& r, float* out, std::size_t frames) {
  std::size_t done = 0;
  double pos[16];
  Group g;
  while (frames - done >= 8) {
    // Sixteen frames in flight keep four sums per tap independent of one another.
    std::size_t n = frames - done >= 16 && locateGroup(r, 16, pos, g) ? 16 : 8;
    if (n == 8 && !locateGroup(r, 8, pos, g)) break;
    if (n == 16) {
      stereoTurned<true>(r, g, out + 2 * done);
    } else {
      stereoTurned<false>(r, g, out + 2 * done);
    }
    r.position = pos[n - 1] + r.ratio;
    done += n;
  }
  return done;
}
#endif

}  // namespace

std::size_t Resampler::process(float* out, std::size_t outFrames) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  std::size_t produced = 0;
  while (produced < outFrames) {
#if KORVANE_HAVE_AVX2_PATH
    // Eight or sixteen frames at a time while their history frames follow one another (a ratio
    // near 1 keeps them so for hundreds or thousands of frames in a row).
    if (!planar.empty()) produced += stereoGroups(*this, out + produced * 2, outFrames - produced);
    if (produced == outFrames) break;
#endif
    // Where a group cannot run (a frame that steps two history frames or none, the last few
    // frames, no AVX2), four frames or one: the loops find where the history ends.
    std::size_t step = 0;
    if (ch == 2 && outFrames - produced >= 4) step = stereoFour(*this, out + produced * 2);
    if (step == 0) step = oneFrame(*this, out + produced * ch);
    if (step == 0) break;
    produced += step;
  }
  // Drop the frames that no later output needs.
  const std::int32_t half = taps / 2;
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
