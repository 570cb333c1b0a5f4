// Cost of the per-block stages of the signal chain: one 32-frame stereo block at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio-common/limiter.h"
#include "audio-common/resampler.h"
#include "relay/eq_cascade.h"
#include "relay/output_analysis.h"

using namespace korvane::relay;

namespace {

constexpr int kBlock = 32;
constexpr double kRate = 48000;

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

// Full-scale noise, copied in each time so that the limiter works on most samples (the copy of
// two 32-float blocks is part of the figure).
void BM_Limiter(benchmark::State& state) {
  korvane::audio::Limiter limiter;
  limiter.prepare(kRate, -1.0, 80.0);
  const std::vector<float> srcL = noise(kBlock, 1), srcR = noise(kBlock, 2);
  std::vector<float> left(kBlock), right(kBlock);
  for (auto _ : state) {
    std::copy(srcL.begin(), srcL.end(), left.begin());
    std::copy(srcR.begin(), srcR.end(), right.begin());
    benchmark::DoNotOptimize(limiter.process(left.data(), right.data(), kBlock));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Limiter);

void BM_EqCascade10Bands(benchmark::State& state) {
  const char* text =
      "Preamp: -6.2 dB\n"
      "Filter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\n"
      "Filter 2: ON PK Fc 180 Hz Gain -3.1 dB Q 0.9\n"
      "Filter 3: ON PK Fc 420 Hz Gain 1.9 dB Q 1.4\n"
      "Filter 4: ON PK Fc 900 Hz Gain -2.3 dB Q 2.0\n"
      "Filter 5: ON PK Fc 1800 Hz Gain 3.0 dB Q 3.0\n"
      "Filter 6: ON PK Fc 3200 Hz Gain -4.4 dB Q 4.0\n"
      "Filter 7: ON PK Fc 5100 Hz Gain 2.2 dB Q 2.5\n"
      "Filter 8: ON PK Fc 7300 Hz Gain -1.5 dB Q 1.8\n"
      "Filter 9: ON PK Fc 9800 Hz Gain 1.1 dB Q 1.2\n"
      "Filter 10: ON HSC Fc 10000 Hz Gain -2.0 dB Q 0.70\n";
  auto eq = makeEq(text, kRate);
  if (!eq || eq->perChannel != 10) {
    state.SkipWithError("EQ text did not build 10 bands");
    return;
  }
  const auto frames = static_cast<std::size_t>(state.range(0));
  std::vector<float> left = noise(frames, 3), right = noise(frames, 4);
  float* buffers[2] = {left.data(), right.data()};
  for (auto _ : state) {
    eq->process(buffers, 2, frames);
    benchmark::ClobberMemory();
  }
}
// The live block, and a long one that shows the cost per frame without the start of each pass.
BENCHMARK(BM_EqCascade10Bands)->Arg(kBlock)->Arg(1024);

// Other band counts (peaking bands spread over the spectrum), one 32-frame block.
void BM_EqCascadeBands(benchmark::State& state) {
  const auto bands = static_cast<int>(state.range(0));
  std::string text = "Preamp: -3 dB\n";
  for (int j = 0; j < bands; ++j)
    text += "Filter " + std::to_string(j + 1) + ": ON PK Fc " + std::to_string(40 + 700 * j) +
            " Hz Gain " + std::to_string(j % 5 - 2) + " dB Q 1.2\n";
  auto eq = makeEq(text, kRate);
  if (!eq || eq->perChannel != static_cast<std::size_t>(bands)) {
    state.SkipWithError("EQ text did not build the bands");
    return;
  }
  std::vector<float> left = noise(kBlock, 3), right = noise(kBlock, 4);
  float* buffers[2] = {left.data(), right.data()};
  for (auto _ : state) {
    eq->process(buffers, 2, kBlock);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EqCascadeBands)->Arg(3)->Arg(6)->Arg(8)->Arg(16);

// The relay's resampler set-up, pulling one output block at a drift-corrected ratio near 1.
void BM_Resampler(benchmark::State& state) {
  korvane::audio::Resampler r;
  r.prepare(2, 16384, 96, 1024, 0.94, 11);
  r.ratio = 1.000137;
  const std::vector<float> input = noise(2 * 256, 5);
  std::vector<float> out(2 * kBlock);
  for (auto _ : state) {
    const std::size_t need = r.inputNeeded(kBlock);
    r.push(input.data(), need);
    benchmark::DoNotOptimize(r.process(out.data(), kBlock));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Resampler);

// The render thread's output analysis of one 4 ms render pass (192 frames at 48 kHz).
void BM_OutputAnalysis(benchmark::State& state) {
  OutputAnalysis a;
  a.prepare(48000);
  const std::vector<float> input = noise(2 * 192, 7);
  for (auto _ : state) {
    a.analyse(input.data(), 192);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OutputAnalysis);

}  // namespace

BENCHMARK_MAIN();
