#include "audio-common/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

korvane::audio::Resampler relayResampler(std::size_t capacity = 16384) {
  korvane::audio::Resampler r;
  r.prepare(2, capacity, 96, 1024, 0.94, 11);
  return r;
}

TEST(BesselI0, KnownValues) {
  EXPECT_EQ(korvane::audio::besselI0(0), 1.0);
  EXPECT_NEAR(korvane::audio::besselI0(1), 1.2660658777520082, 1e-12);
  EXPECT_NEAR(korvane::audio::besselI0(11), 7288.489339820931, 1e-7);
  EXPECT_NEAR(korvane::audio::besselI0(-2), 2.2795853023360673, 1e-12);
}

TEST(Resampler, TapsAreEvenAndClamped) {
  const std::pair<int, int> rows[] = {{97, 96},   {96, 96},   {4, 8}, {9, 8},
                                      {200, 128}, {129, 128}, {-3, 8}};
  for (auto [asked, got] : rows) {
    korvane::audio::Resampler r;
    r.prepare(1, 100, asked, 16, 0.9, 8);
    EXPECT_EQ(r.taps, got) << asked;
    EXPECT_EQ(r.capacity, 100u + got + 4);
    EXPECT_EQ(r.filled, static_cast<size_t>(got / 2 - 1));
    EXPECT_EQ(r.position, got / 2 - 1);
    EXPECT_EQ(r.table.size(), 17u * got);
  }
}

TEST(Resampler, EveryTableRowSumsToOne) {
  korvane::audio::Resampler r = relayResampler();
  for (int p = 0; p <= r.phases; p += 37) {
    double sum = 0;
    for (int j = 0; j < r.taps; ++j) sum += r.table[p * r.taps + j];
    EXPECT_NEAR(sum, 1.0, 1e-5) << p;
  }
}

TEST(Resampler, UnitRatioKeepsAConstantAndAlignsFrames) {
  korvane::audio::Resampler r = relayResampler();
  const int half = r.taps / 2;
  std::vector<float> out(2 * 4096);
  EXPECT_EQ(r.process(out.data(), 1), 0u);  // nothing held yet: nothing produced, nothing changed
  EXPECT_EQ(r.filled, static_cast<size_t>(half - 1));
  EXPECT_EQ(r.position, half - 1);

  // The first frame comes out once half + 1 frames have been pushed.
  const float frame[2] = {0.5f, -0.25f};
  for (int i = 0; i < half; ++i) r.push(frame, 1);
  EXPECT_EQ(r.inputNeeded(1), 1u);
  EXPECT_EQ(r.process(out.data(), 1), 0u);
  r.push(frame, 1);
  EXPECT_EQ(r.inputNeeded(1), 0u);
  EXPECT_EQ(r.process(out.data(), 1), 1u);

  // A constant comes out unchanged once the zero pre-history has left the filter.
  std::vector<float> in(2 * 2000);
  for (size_t i = 0; i < in.size(); i += 2) {
    in[i] = 0.5f;
    in[i + 1] = -0.25f;
  }
  ASSERT_EQ(r.push(in.data(), 2000), 2000u);
  const size_t n = r.process(out.data(), 4096);
  EXPECT_EQ(n, 2000u);
  for (size_t k = 200; k < n; ++k) {
    ASSERT_NEAR(out[2 * k], 0.5f, 2e-6f) << k;
    ASSERT_NEAR(out[2 * k + 1], -0.25f, 2e-6f) << k;
  }

  // An impulse at input frame m comes out centred on output frame m.
  korvane::audio::Resampler s = relayResampler();
  std::vector<float> impulse(2 * 300, 0.0f);
  impulse[2 * 100] = 1.0f;
  impulse[2 * 150 + 1] = 1.0f;
  s.push(impulse.data(), 300);
  const size_t m = s.process(out.data(), 300);
  ASSERT_GE(m, 200u);
  size_t peakL = 0, peakR = 0;
  for (size_t k = 0; k < m; ++k) {
    if (std::fabs(out[2 * k]) > std::fabs(out[2 * peakL])) peakL = k;
    if (std::fabs(out[2 * k + 1]) > std::fabs(out[2 * peakR + 1])) peakR = k;
  }
  EXPECT_EQ(peakL, 100u);
  EXPECT_EQ(peakR, 150u);
  EXPECT_NEAR(out[2 * 100], 0.94f, 1e-3f);
}

TEST(Resampler, PushStopsAtCapacityAndInputNeededIsExact) {
  korvane::audio::Resampler r = relayResampler(64);
  std::vector<float> in(2 * 1000, 0.1f);
  const size_t room = r.capacity - r.filled;
  EXPECT_EQ(r.push(in.data(), 1000), room);
  EXPECT_EQ(r.push(in.data(), 5), 0u);
  EXPECT_EQ(r.inputNeeded(0), 0u);

  korvane::audio::Resampler s = relayResampler();
  s.ratio = 1.0021;
  std::vector<float> out(2 * 64);
  for (int round = 0; round < 50; ++round) {
    const size_t need = s.inputNeeded(32);
    s.push(in.data(), need);
    ASSERT_EQ(s.process(out.data(), 32), 32u) << round;
    EXPECT_EQ(s.inputNeeded(0), 0u);
  }
  // Short of input: fewer frames, and then more input is asked for.
  const size_t need = s.inputNeeded(32);
  if (need > 1) s.push(in.data(), need - 2);
  EXPECT_LT(s.process(out.data(), 32), 32u);
  EXPECT_GT(s.inputNeeded(32), 0u);
}

TEST(Resampler, BadRatioProducesNothingInsteadOfReadingOutside) {
  for (double bad : {-1.0, std::nan("")}) {
    korvane::audio::Resampler r = relayResampler(256);
    std::vector<float> in(2 * 200, 0.3f), out(2 * 32);
    r.push(in.data(), 200);
    r.ratio = bad;
    EXPECT_LE(r.process(out.data(), 32), 1u);
    EXPECT_EQ(r.process(out.data(), 32), 0u);
    EXPECT_EQ(r.inputNeeded(32), 0u);
  }
}

// Pulls like the render thread: 32 output frames at a time, pushing what inputNeeded asks for.
double sineSnrDb(double inRate, double outRate, double freq) {
  korvane::audio::Resampler r = relayResampler();
  r.ratio = inRate / outRate;
  const size_t outFrames = 24000;
  std::vector<float> out(2 * outFrames);
  std::vector<float> chunk;
  size_t pushed = 0, produced = 0;
  while (produced < outFrames) {
    const size_t need = r.inputNeeded(32);
    chunk.resize(2 * need);
    for (size_t i = 0; i < need; ++i) {
      const float v = static_cast<float>(
          0.5 * std::sin(2 * std::numbers::pi * freq * double(pushed + i) / inRate));
      chunk[2 * i] = v;
      chunk[2 * i + 1] = -v;
    }
    EXPECT_EQ(r.push(chunk.data(), need), need);
    pushed += need;
    produced += r.process(&out[2 * produced], 32);
  }
  // Output frame j is centred on input time j x ratio; skip the start-up transient.
  double signal = 0, noise = 0;
  for (size_t j = 200; j < outFrames; ++j) {
    const double ideal =
        0.5 * std::sin(2 * std::numbers::pi * freq * (double(j) * r.ratio) / inRate);
    for (int c = 0; c < 2; ++c) {
      const double want = c == 0 ? ideal : -ideal;
      signal += want * want;
      noise += (out[2 * j + c] - want) * (out[2 * j + c] - want);
    }
  }
  return 10 * std::log10(signal / noise);
}

// The formula, one output frame at a time: the interpolated row, then per channel the sum in
// increasing k, all in float.
std::vector<float> referenceProcess(const korvane::audio::Resampler& r, double& position,
                                    std::size_t frames, std::size_t held) {
  const int half = r.taps / 2;
  const auto taps = static_cast<std::size_t>(r.taps);
  std::vector<float> out, filter(taps);
  for (std::size_t i = 0; i < frames; ++i) {
    const double baseD = std::floor(position);
    if (baseD + half >= static_cast<double>(held)) break;
    const auto base = static_cast<std::size_t>(baseD);
    const double phase = (position - baseD) * r.phases;
    const auto row = static_cast<std::size_t>(phase);
    const float t = static_cast<float>(phase - static_cast<double>(row));
    for (std::size_t k = 0; k < taps; ++k) {
      const float a = r.table[row * taps + k], b = r.table[(row + 1) * taps + k];
      filter[k] = a + (b - a) * t;
    }
    for (int c = 0; c < 2; ++c) {
      float acc = 0.0f;
      for (std::size_t k = 0; k < taps; ++k)
        acc += filter[k] * r.history[(base + 1 - static_cast<std::size_t>(half) + k) * 2 + c];
      out.push_back(acc);
    }
    position += r.ratio;
  }
  return out;
}

// Whatever the block size and ratio, process gives exactly what the formula gives: frames
// computed side by side are the same to the bit as frames computed one by one.
TEST(Resampler, OutputIsTheFormulasToTheBit) {
  korvane::audio::Resampler r = relayResampler();
  std::uint32_t state = 7;
  auto noise = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  };
  std::vector<float> in(2 * 4096), out(2 * 512);
  // Near 1 (frames that share table rows, or step two rows each; the drift controller's +-2000
  // ppm, where a frame now and then steps two history frames or none) and the usual rate pairs.
  const double ratios[] = {
      1.0, 1.000137, 0.998, 1.002, 0.99996, 48000.0 / 44100.0, 44100.0 / 48000.0};
  constexpr int kRatios = static_cast<int>(std::size(ratios));
  for (int round = 0; round < 400; ++round) {
    r.ratio = ratios[round % kRatios];
    const std::size_t frames = 1 + static_cast<std::size_t>(round * 37 % 200);
    for (std::size_t i = 0; i < 2 * r.inputNeeded(frames); ++i) in[i] = noise();
    r.push(in.data(), r.inputNeeded(frames));
    double position = r.position;
    const std::vector<float> expected = referenceProcess(r, position, frames, r.filled);
    ASSERT_EQ(r.process(out.data(), frames), frames) << "round " << round;
    ASSERT_EQ(expected.size(), 2 * frames);
    for (std::size_t i = 0; i < 2 * frames; ++i)
      ASSERT_EQ(out[i], expected[i]) << "round " << round << " sample " << i;
  }
}

TEST(Resampler, SineKeepsItsSignalToNoiseRatio) {
  EXPECT_GE(sineSnrDb(44100, 48000, 1000), 100.0);
  EXPECT_GE(sineSnrDb(48000, 48000, 1000), 100.0);
  EXPECT_GE(sineSnrDb(44100, 48000, 10000), 100.0);
  EXPECT_GE(sineSnrDb(96000, 48000, 1000), 100.0);
}

}  // namespace

TEST(Resampler, ResetStartsAgainFromSilenceKeepingTheRatio) {
  korvane::audio::Resampler r;
  r.prepare(2, 4864, 96, 1024, 0.94, 11);
  r.ratio = 1.001;
  std::vector<float> in(2 * 600, 0.5f), out(2 * 480);
  r.push(in.data(), 600);
  ASSERT_EQ(r.process(out.data(), 480), 480u);
  r.reset();
  EXPECT_EQ(r.filled, 47u);
  EXPECT_EQ(r.position, 47.0);
  EXPECT_EQ(r.ratio, 1.001);
  for (float v : r.history) ASSERT_EQ(v, 0.0f);
  // From then on it gives what a new one gives, to the bit.
  korvane::audio::Resampler fresh;
  fresh.prepare(2, 4864, 96, 1024, 0.94, 11);
  fresh.ratio = 1.001;
  std::vector<float> expected(2 * 480);
  fresh.push(in.data(), 600);
  ASSERT_EQ(fresh.process(expected.data(), 480), 480u);
  r.push(in.data(), 600);
  ASSERT_EQ(r.process(out.data(), 480), 480u);
  EXPECT_EQ(out, expected);
}

// A resampler prepared like another shares its table (the same memory, left intact when the
// other goes away) and, with its own history, gives what a separately prepared one gives.
TEST(Resampler, PreparedLikeAnotherSharesTheTableAndGivesTheSameOutput) {
  korvane::audio::Resampler own;
  own.prepare(2, 4864, 96, 1024, 0.94, 11);
  korvane::audio::Resampler shared;
  {
    korvane::audio::Resampler model;
    model.prepare(2, 4864, 96, 1024, 0.94, 11);
    model.ratio = 0.97;
    std::vector<float> noiseIn(2 * 300, 0.25f), scratch(2 * 200);
    model.push(noiseIn.data(), 300);
    model.process(scratch.data(), 200);
    shared.prepareLike(model, 2000);
    EXPECT_EQ(shared.table.data(), model.table.data());
  }
  EXPECT_EQ(shared.taps, own.taps);
  EXPECT_EQ(shared.phases, own.phases);
  EXPECT_EQ(shared.capacity, 2000u + 96 + 4);
  EXPECT_EQ(shared.filled, own.filled);
  EXPECT_EQ(shared.position, own.position);
  ASSERT_EQ(shared.table.size(), own.table.size());
  for (std::size_t i = 0; i < own.table.size(); ++i) ASSERT_EQ(shared.table[i], own.table[i]) << i;
  for (float v : shared.history) ASSERT_EQ(v, 0.0f);

  std::uint32_t state = 11;
  std::vector<float> in(2 * 1200), a(2 * 1000), b(2 * 1000);
  for (float& v : in) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
  own.ratio = shared.ratio = 1.0013;
  own.push(in.data(), 1200);
  shared.push(in.data(), 1200);
  ASSERT_EQ(own.process(a.data(), 1000), 1000u);
  ASSERT_EQ(shared.process(b.data(), 1000), 1000u);
  EXPECT_EQ(a, b);
}
