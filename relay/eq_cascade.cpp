#include "relay/eq_cascade.h"

#include <algorithm>
#include <cmath>

#include "audio-common/biquad.h"
#include "audio-common/cpu_features.h"

#if KORVANE_HAVE_AVX2_PATH
#include <immintrin.h>
#endif

namespace korvane::relay {

void EqCascade::prepare(const PeqSpec& spec, double sampleRate, std::int32_t channelCount) {
  channels = channelCount;
  perChannel = 0;
  sections.clear();
  preampGain = static_cast<float>(std::pow(10.0, spec.preampDb / 20.0));

  std::vector<BiquadSection> bands;
  for (const PeqBand& band : spec.bands) {
    if (!(band.fc < sampleRate / 2)) continue;
    const audio::BiquadCoeffs c =
        audio::designBiquad(band.type, sampleRate, band.fc, band.q, band.gainDb);
    // A section that cannot be computed (an overflowing Q or gain) would turn every later sample
    // into NaN: it is dropped like a band above half the rate.
    if (!std::isfinite(c.b0) || !std::isfinite(c.b1) || !std::isfinite(c.b2) ||
        !std::isfinite(c.a1) || !std::isfinite(c.a2))
      continue;
    bands.push_back(BiquadSection{c.b0, c.b1, c.b2, c.a1, c.a2, 0.0, 0.0});
  }
  perChannel = bands.size();
  const std::size_t copies = channels > 0 ? static_cast<std::size_t>(channels) : 0;
  sections.reserve(perChannel * copies);
  for (std::size_t c = 0; c < copies; ++c)
    sections.insert(sections.end(), bands.begin(), bands.end());
}

namespace {

// Runs K consecutive sections of L channels (1 or 2) over a block. Each section is the transposed
// direct form of its own over the whole block, in order; the loop only goes sample by sample
// through the group so that the recurrences of the sections and channels overlap in the
// processor. The results are the same to the bit as one section after the other.
template <int L, int K>
void runGroup(BiquadSection* const* first, float* const* samples, std::size_t frames) {
  double z1[L][K], z2[L][K];
  for (int c = 0; c < L; ++c)
    for (int k = 0; k < K; ++k) {
      z1[c][k] = first[c][k].z1;
      z2[c][k] = first[c][k].z2;
    }
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < L; ++c) {
      const BiquadSection* s = first[c];
      double x = samples[c][i];
#pragma GCC unroll 4
      for (int k = 0; k < K; ++k) {
        const double y = s[k].b0 * x + z1[c][k];
        z1[c][k] = s[k].b1 * x - s[k].a1 * y + z2[c][k];
        z2[c][k] = s[k].b2 * x - s[k].a2 * y;
        x = static_cast<float>(y);
      }
      samples[c][i] = static_cast<float>(x);
    }
  }
  for (int c = 0; c < L; ++c)
    for (int k = 0; k < K; ++k) {
      first[c][k].z1 = z1[c][k];
      first[c][k].z2 = z2[c][k];
    }
}

// Two channels in one pair of double lanes, K consecutive sections as in runGroup: the same
// operations, in the same order, per lane (processors without AVX2).
typedef double Lanes2 __attribute__((vector_size(16)));
typedef float Floats2 __attribute__((vector_size(8)));

template <int K>
void runGroupPair(BiquadSection* const* first, float* const* samples, std::size_t frames) {
  Lanes2 b0[K], b1[K], b2[K], a1[K], a2[K], z1[K], z2[K];
  const BiquadSection* l = first[0];
  const BiquadSection* r = first[1];
  for (int k = 0; k < K; ++k) {
    b0[k] = Lanes2{l[k].b0, r[k].b0};
    b1[k] = Lanes2{l[k].b1, r[k].b1};
    b2[k] = Lanes2{l[k].b2, r[k].b2};
    a1[k] = Lanes2{l[k].a1, r[k].a1};
    a2[k] = Lanes2{l[k].a2, r[k].a2};
    z1[k] = Lanes2{l[k].z1, r[k].z1};
    z2[k] = Lanes2{l[k].z2, r[k].z2};
  }
  float* left = samples[0];
  float* right = samples[1];
  for (std::size_t i = 0; i < frames; ++i) {
    Lanes2 x = Lanes2{left[i], right[i]};
    // Unrolled so that the state stays in registers instead of going through memory every frame.
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const Lanes2 y = b0[k] * x + z1[k];
      z1[k] = b1[k] * x - a1[k] * y + z2[k];
      z2[k] = b2[k] * x - a2[k] * y;
      x = __builtin_convertvector(__builtin_convertvector(y, Floats2), Lanes2);
    }
    left[i] = static_cast<float>(x[0]);
    right[i] = static_cast<float>(x[1]);
  }
  for (int k = 0; k < K; ++k) {
    first[0][k].z1 = z1[k][0];
    first[1][k].z1 = z1[k][1];
    first[0][k].z2 = z2[k][0];
    first[1][k].z2 = z2[k][1];
  }
}

// Two channels through several sections in one pass, as a pipeline (AVX2 processors): in step n,
// section s works on frame n - kLag s, so that the sections of a step do not wait for one another.
// Sections go in pairs, both channels of both in one register of four lanes; every lane does
// exactly the operations of its section on its channel, in the order of the frames, so the
// results are the same to the bit as one section after the other. With an odd count the last
// pair's second half is an idle section whose results go nowhere.
typedef double Lanes4 __attribute__((vector_size(32)));
typedef long long Mask4 __attribute__((vector_size(32)));

#if KORVANE_HAVE_AVX2_PATH
// kLag: the steps between a section's output and the next section's input. Long pipelines have
// enough work in a step to cover the hand-over with a lag of 1; short ones wait less with 2.
template <int P, std::size_t kLag>
KORVANE_AVX2_TARGET void runPipelinePair(BiquadSection* const* first, std::size_t count,
                                         float* const* samples, std::size_t frames) {
  Lanes4 b0[P], b1[P], b2[P], a1[P], a2[P], z1[P], z2[P], in[P], queued[P];
  Mask4 start[P];  // the step in which each lane's section takes its first frame
  const BiquadSection* l = first[0];
  const BiquadSection* r = first[1];
  const BiquadSection idle{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const auto lag = static_cast<long long>(kLag);
  for (int p = 0; p < P; ++p) {
    const std::size_t s = 2 * static_cast<std::size_t>(p);
    const BiquadSection& l0 = l[s];
    const BiquadSection& r0 = r[s];
    const BiquadSection& l1 = s + 1 < count ? l[s + 1] : idle;
    const BiquadSection& r1 = s + 1 < count ? r[s + 1] : idle;
    b0[p] = Lanes4{l0.b0, r0.b0, l1.b0, r1.b0};
    b1[p] = Lanes4{l0.b1, r0.b1, l1.b1, r1.b1};
    b2[p] = Lanes4{l0.b2, r0.b2, l1.b2, r1.b2};
    a1[p] = Lanes4{l0.a1, r0.a1, l1.a1, r1.a1};
    a2[p] = Lanes4{l0.a2, r0.a2, l1.a2, r1.a2};
    z1[p] = Lanes4{l0.z1, r0.z1, l1.z1, r1.z1};
    z2[p] = Lanes4{l0.z2, r0.z2, l1.z2, r1.z2};
    in[p] = queued[p] = Lanes4{0.0, 0.0, 0.0, 0.0};
    const auto s0 = static_cast<long long>(s);
    // The idle section never starts.
    const long long s1 =
        s + 1 < count ? lag * (s0 + 1) : static_cast<long long>(frames + kLag * count);
    start[p] = Mask4{lag * s0, lag * s0, s1, s1};
  }
  float* left = samples[0];
  float* right = samples[1];
  const std::size_t last = count - 1;  // the section whose output leaves the pass
  const std::size_t lastStart = kLag * last;
  const bool lastFirstHalf = last % 2 == 0;
  const auto step = [&](std::size_t n, bool everyone) KORVANE_AVX2_TARGET {
    if (n < frames) {
      const Lanes4 x = Lanes4{left[n], right[n], 0.0, 0.0};
      in[0] = __builtin_shuffle(x, in[0], Mask4{0, 1, 6, 7});
    }
    Lanes4 out[P];
    // A section is at work in step n when the frame it would take is one of the block's.
    const long long now = static_cast<long long>(n);
    const long long after = now - static_cast<long long>(frames);
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      const Lanes4 x = in[p];
      const Lanes4 y = b0[p] * x + z1[p];
      const Lanes4 nz1 = b1[p] * x - a1[p] * y + z2[p];
      const Lanes4 nz2 = b2[p] * x - a2[p] * y;
      if (everyone) {
        z1[p] = nz1;
        z2[p] = nz2;
      } else {
        const Mask4 atWork = (start[p] <= now) & (start[p] > after);
        z1[p] = atWork ? nz1 : z1[p];
        z2[p] = atWork ? nz2 : z2[p];
      }
      out[p] = _mm256_cvtps_pd(_mm256_cvtpd_ps(y));  // rounded to single precision
    }
    if (n >= lastStart && n - lastStart < frames) {
      const Lanes4 y = out[P - 1];  // the last section is the last pair's first or second half
      const std::size_t f = n - lastStart;
      left[f] = static_cast<float>(lastFirstHalf ? y[0] : y[2]);
      right[f] = static_cast<float>(lastFirstHalf ? y[1] : y[3]);
    }
    // Each section's output is the next section's input kLag steps later.
    if constexpr (kLag == 1) {
      in[0] = __builtin_shuffle(in[0], out[0], Mask4{0, 1, 4, 5});
#pragma GCC unroll 8
      for (int p = 1; p < P; ++p) in[p] = __builtin_shuffle(out[p - 1], out[p], Mask4{2, 3, 4, 5});
    } else {
#pragma GCC unroll 8
      for (int p = 0; p < P; ++p) in[p] = queued[p];
      queued[0] = __builtin_shuffle(queued[0], out[0], Mask4{0, 1, 4, 5});
#pragma GCC unroll 8
      for (int p = 1; p < P; ++p)
        queued[p] = __builtin_shuffle(out[p - 1], out[p], Mask4{2, 3, 4, 5});
    }
  };
  const std::size_t steps = frames + lastStart;
  // All sections are at work from step lastStart up to step frames - 1.
  std::size_t n = 0;
  for (; n < steps && (n < lastStart || n >= frames); ++n) step(n, false);
  for (; n < frames; ++n) step(n, true);
  for (; n < steps; ++n) step(n, false);
  for (int p = 0; p < P; ++p) {
    const std::size_t s = 2 * static_cast<std::size_t>(p);
    first[0][s].z1 = z1[p][0];
    first[1][s].z1 = z1[p][1];
    first[0][s].z2 = z2[p][0];
    first[1][s].z2 = z2[p][1];
    if (s + 1 < count) {
      first[0][s + 1].z1 = z1[p][2];
      first[1][s + 1].z1 = z1[p][3];
      first[0][s + 1].z2 = z2[p][2];
      first[1][s + 1].z2 = z2[p][3];
    }
  }
}

// Passes of at most ten sections (five pairs) through the pipeline, of nearly equal even lengths.
KORVANE_AVX2_TARGET void runPipelinePasses(BiquadSection* const* first, float* const* samples,
                                           std::size_t count, std::size_t frames) {
  constexpr std::size_t kPass = 10;
  const std::size_t passes = (count + kPass - 1) / kPass;
  const std::size_t length = 2 * ((count + 2 * passes - 1) / (2 * passes));
  for (std::size_t j = 0; j < count; j += length) {
    BiquadSection* group[2] = {first[0] + j, first[1] + j};
    const std::size_t n = std::min(length, count - j);
    switch ((n + 1) / 2) {
      case 5:
        runPipelinePair<5, 1>(group, n, samples, frames);
        break;
      case 4:
        runPipelinePair<4, 1>(group, n, samples, frames);
        break;
      case 3:
        runPipelinePair<3, 2>(group, n, samples, frames);
        break;
      case 2:
        runPipelinePair<2, 2>(group, n, samples, frames);
        break;
      default:
        runPipelinePair<1, 2>(group, n, samples, frames);
        break;
    }
  }
}

#endif

// Two channels: on AVX2 processors through the pipeline; otherwise groups of up to four sections.
void runPairSections(BiquadSection* const* first, float* const* samples, std::size_t count,
                     std::size_t frames) {
#if KORVANE_HAVE_AVX2_PATH
  if (audio::cpuHasAvx2()) {
    runPipelinePasses(first, samples, count, frames);
    return;
  }
#endif
  for (std::size_t j = 0; j < count; j += 4) {
    BiquadSection* group[2] = {first[0] + j, first[1] + j};
    switch (std::min<std::size_t>(4, count - j)) {
      case 4:
        runGroupPair<4>(group, samples, frames);
        break;
      case 3:
        runGroupPair<3>(group, samples, frames);
        break;
      case 2:
        runGroupPair<2>(group, samples, frames);
        break;
      default:
        runGroupPair<1>(group, samples, frames);
        break;
    }
  }
}

// One channel: groups of up to four sections.
void runSingleSections(BiquadSection* first, float* samples, std::size_t count,
                       std::size_t frames) {
  for (std::size_t j = 0; j < count; j += 4) {
    BiquadSection* group[1] = {first + j};
    float* channel[1] = {samples};
    switch (std::min<std::size_t>(4, count - j)) {
      case 4:
        runGroup<1, 4>(group, channel, frames);
        break;
      case 3:
        runGroup<1, 3>(group, channel, frames);
        break;
      case 2:
        runGroup<1, 2>(group, channel, frames);
        break;
      default:
        runGroup<1, 1>(group, channel, frames);
        break;
    }
  }
}

// A section that gives every finite sample back unchanged, to the bit: b0 = 1, b1 = a1, b2 = a2
// and a clear state (a peaking or shelving band at 0 dB, mostly). Then y = x, and both state terms
// come out as a product less the same product, 0: the state stays clear, and leaving the section
// out changes no result.
bool passesThrough(const BiquadSection& s) {
  return s.b0 == 1.0 && s.b1 == s.a1 && s.b2 == s.a2 && s.z1 == 0.0 && s.z2 == 0.0;
}

// The next run of sections from j on that do some work, in all `lanes` channels (whose sections
// sit perChannel apart): [begin, end), empty at the end.
struct Run {
  std::size_t begin, end;
};
Run nextRun(const BiquadSection* first, std::size_t perChannel, int lanes, std::size_t j) {
  const auto idle = [&](std::size_t k) {
    for (int c = 0; c < lanes; ++c)
      if (!passesThrough(first[static_cast<std::size_t>(c) * perChannel + k])) return false;
    return true;
  };
  while (j < perChannel && idle(j)) ++j;
  std::size_t end = j;
  while (end < perChannel && !idle(end)) ++end;
  return Run{j, end};
}

}  // namespace

void EqCascade::process(float* const* channelBuffers, std::int32_t channelCount,
                        std::size_t frames) {
  const std::int32_t count = std::min(channelCount, channels);
  if (preampGain != 1.0f && !std::isnan(preampGain)) {
    for (std::int32_t c = 0; c < count; ++c) {
      float* samples = channelBuffers[c];
      for (std::size_t i = 0; i < frames; ++i) samples[i] *= preampGain;
    }
  }
  if (perChannel == 0) return;
  // Sections that pass their samples through unchanged are left out: the runs between them go
  // through one after the other.
  std::int32_t c = 0;
  for (; c + 1 < count; c += 2) {
    BiquadSection* base = sections.data() + static_cast<std::size_t>(c) * perChannel;
    float* samples[2] = {channelBuffers[c], channelBuffers[c + 1]};
    for (Run run = nextRun(base, perChannel, 2, 0); run.begin < run.end;
         run = nextRun(base, perChannel, 2, run.end)) {
      BiquadSection* first[2] = {base + run.begin, base + perChannel + run.begin};
      runPairSections(first, samples, run.end - run.begin, frames);
    }
  }
  if (c < count) {
    BiquadSection* base = sections.data() + static_cast<std::size_t>(c) * perChannel;
    for (Run run = nextRun(base, perChannel, 1, 0); run.begin < run.end;
         run = nextRun(base, perChannel, 1, run.end))
      runSingleSections(base + run.begin, channelBuffers[c], run.end - run.begin, frames);
  }
  // An infinity that reached a section (a preamp or gains beyond what a float holds) would stay in
  // its state as NaN for good: such a section starts the next block afresh.
  const std::size_t used = count > 0 ? static_cast<std::size_t>(count) * perChannel : 0;
  for (std::size_t i = 0; i < used; ++i) {
    BiquadSection& s = sections[i];
    if (!std::isfinite(s.z1) || !std::isfinite(s.z2)) s.z1 = s.z2 = 0.0;
  }
}

std::unique_ptr<EqCascade> makeEq(std::string_view text, double sampleRate,
                                  std::string* errorText) {
  auto eq = std::make_unique<EqCascade>();
  if (text.empty()) {
    eq->channels = 2;
    return eq;
  }
  PeqSpec spec;
  if (!parseParametricEq(text, spec, errorText)) return nullptr;
  eq->prepare(spec, sampleRate, 2);
  return eq;
}

}  // namespace korvane::relay
