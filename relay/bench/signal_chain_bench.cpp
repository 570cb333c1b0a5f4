// Cost of the signal chain per block: the whole Processor (8-channel 7.1 source, 256-tap synthetic
// head, 10 EQ bands; and a stereo source with the default head, as the live path plays at the
// relay's defaults) and the 8 x 2 partitioned convolution alone.
//
// Counters: budget_share = CPU time per block / the block's real-time budget (block / rate);
// x_realtime = seconds of audio per second of CPU.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>

#include "relay/partitioned_convolver.h"
#include "relay/processor.h"

using namespace korvane::relay;

namespace {

constexpr double kRate = 48000;

const char* const kTenBands =
    "Preamp: -6 dB\n"
    "Filter 1: ON LSC Fc 105 Hz Gain 4 dB Q 0.7\n"
    "Filter 2: ON PK Fc 31 Hz Gain -2 dB Q 0.7\n"
    "Filter 3: ON PK Fc 63 Hz Gain 3 dB Q 0.7\n"
    "Filter 4: ON PK Fc 125 Hz Gain -3.2 dB Q 1\n"
    "Filter 5: ON PK Fc 250 Hz Gain 2 dB Q 1.4\n"
    "Filter 6: ON PK Fc 500 Hz Gain -1.5 dB Q 2\n"
    "Filter 7: ON PK Fc 1000 Hz Gain 1 dB Q 1\n"
    "Filter 8: ON PK Fc 2000 Hz Gain -4 dB Q 3\n"
    "Filter 9: ON PK Fc 4000 Hz Gain 3 dB Q 2\n"
    "Filter 10: ON HSC Fc 10000 Hz Gain -3 dB Q 0.7\n";

void setCounters(benchmark::State& state, std::size_t block) {
  const double seconds = static_cast<double>(block) / kRate;
  state.counters["budget_share"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

// The whole Processor on the live path (a live control block, as in an engine run) with the
// 10-band EQ, fed block by block with noise of `channels` channels.
void runProcessor(benchmark::State& state, std::int32_t channels, std::uint32_t channelMask,
                  const char* hrir, unsigned seed) {
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  const auto eqPath = std::filesystem::temp_directory_path() /
                      ("korvane-bench-eq-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(eqPath) << kTenBands;
  ProcessorSettings s;
  s.rate = static_cast<std::int32_t>(kRate);
  s.block = block;
  s.hrir = hrir;
  s.eq = eqPath.string();
  Processor p;
  std::string err;
  const bool prepared = p.prepare(s, channels, buildChannelMap(channels, channelMask), err);
  std::filesystem::remove(eqPath);
  if (!prepared) {
    state.SkipWithError(err.c_str());
    return;
  }
  LiveControl live;
  p.live = &live;

  const std::size_t stride = static_cast<std::size_t>(channels);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 0.05f);
  std::vector<float> in(stride * block * 64);
  for (auto& v : in) v = g(rng);
  std::size_t pos = 0;
  for (auto _ : state) {
    p.feed(&in[stride * block * pos], block,
           [](const float* stereo) { benchmark::DoNotOptimize(stereo); });
    pos = (pos + 1) % 64;
  }
  setCounters(state, block);
}

// An 8-channel 7.1 source with the 256-tap synthetic head.
void BM_ProcessorProcess(benchmark::State& state) { runProcessor(state, 8, 0x63F, "synthetic", 1); }
BENCHMARK(BM_ProcessorProcess)->Arg(32)->Arg(64)->Arg(128);

// The live path at the relay's defaults: a stereo source (six of the eight speaker slots silent),
// the default HRIR set, no up-mix, gain and balance at 0.
void BM_ProcessorStereoDefaults(benchmark::State& state) { runProcessor(state, 2, 0, "", 3); }
BENCHMARK(BM_ProcessorStereoDefaults)->Arg(32)->Arg(128);

void BM_Convolver8x2(benchmark::State& state) {
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  const std::size_t taps = static_cast<std::size_t>(state.range(1));
  std::mt19937 rng(2);
  std::normal_distribution<float> g(0.0f, 0.05f);
  PartitionedConvolver conv;
  conv.prepare(8, 2, block, taps);
  std::vector<float> h(taps);
  for (int i = 0; i < 8; ++i)
    for (int o = 0; o < 2; ++o) {
      for (std::size_t k = 0; k < taps; ++k)
        h[k] = g(rng) * std::exp(-static_cast<float>(k) / (taps / 4.0f));
      conv.setFilter(i, o, h.data(), taps);
    }
  std::vector<std::vector<float>> in(8, std::vector<float>(block));
  for (auto& ch : in)
    for (auto& v : ch) v = g(rng);
  std::vector<float> l(block), r(block);
  const float* ins[8];
  for (int i = 0; i < 8; ++i) ins[i] = in[i].data();
  float* outs[2] = {l.data(), r.data()};
  for (auto _ : state) {
    conv.process(ins, outs);
    benchmark::DoNotOptimize(l.data());
    benchmark::DoNotOptimize(r.data());
  }
  setCounters(state, block);
}
// 65 taps: the default head's responses.
BENCHMARK(BM_Convolver8x2)->ArgsProduct({{32, 64, 128}, {65, 256, 512, 2048}});

}  // namespace

BENCHMARK_MAIN();
