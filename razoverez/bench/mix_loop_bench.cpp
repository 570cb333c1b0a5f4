// CPU time of the mix loop per second of audio: four sources (one with the cue lift), the peak
// shield and the band meter, 10 ms passes against a device on simulated time.
#include <benchmark/benchmark.h>

#include "razoverez/tests/support/mix_harness.h"

namespace korvane::razoverez::test {
namespace {

void BM_MixLoopFourSources(benchmark::State& state) {
  MixHarness h;
  h.device.padding = 240;  // 480-frame blocks: one pass per 10 ms of audio
  const char* names[] = {"game", "chat", "app", "desktop"};
  for (int i = 0; i < 4; ++i) h.add(names[i], i == 0);
  h.flags.cueLift.store(40);
  h.start();
  std::vector<std::vector<float>> tones;
  std::size_t phase = 0;
  for (int i = 0; i < 4; ++i) tones.push_back(tone(48000, 220.0 * (i + 1), 0.2f, phase));
  for (auto& s : h.sources) writeRing(*s, tones[0].data(), 1440);
  std::size_t at = 0;
  for (auto _ : state) {
    // One second of audio: 100 passes, each source refilled with what a pass takes.
    for (int pass = 0; pass < 100; ++pass) {
      for (std::size_t i = 0; i < h.sources.size(); ++i)
        writeRing(*h.sources[i], tones[i].data() + at * 2, 480);
      at = (at + 480) % (48000 - 480);
      h.pass();
      h.device.played.clear();
      h.device.flags.clear();
      h.device.blocks.clear();
    }
  }
  state.SetItemsProcessed(state.iterations() * 48000);
  state.counters["cpu_per_audio_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixLoopFourSources)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane::razoverez::test

BENCHMARK_MAIN();
