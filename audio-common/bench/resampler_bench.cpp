// The resampler as its two users run it: stereo, 96 taps, 1024 phases, cutoff 0.94, beta 11, a
// drift-corrected ratio near 1, one output block per call with the input that inputNeeded asks
// for. Arguments: block frames, ratio offset in ppm, input capacity (the relay's 16384 or the
// stream tap's 4864). The "per_frame" counter is the time per output frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "audio-common/resampler.h"

namespace {

std::vector<float> noise(std::size_t samples, std::uint32_t seed) {
  std::vector<float> v(samples);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

void BM_ResamplerStereo96(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  const double ppm = static_cast<double>(state.range(1));
  const auto capacity = static_cast<std::size_t>(state.range(2));
  korvane::audio::Resampler r;
  r.prepare(2, capacity, 96, 1024, 0.94, 11);
  r.ratio = 1.0 + ppm * 1e-6;
  const std::vector<float> input = noise(2 * (block + 64), 5);
  std::vector<float> out(2 * block);
  for (auto _ : state) {
    const std::size_t need = r.inputNeeded(block);
    r.push(input.data(), need);
    benchmark::DoNotOptimize(r.process(out.data(), block));
    benchmark::ClobberMemory();
  }
  state.counters["per_frame"] =
      benchmark::Counter(static_cast<double>(block), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResamplerStereo96)
    ->ArgNames({"block", "ppm", "capacity"})
    ->ArgsProduct({{480, 32}, {-2000, 0, 137, 2000}, {4864, 16384}});

}  // namespace

BENCHMARK_MAIN();
