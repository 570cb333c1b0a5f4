// CPU share of one engine run on the simulated back end: the capture thread (conversion and the
// whole signal chain) and the render thread (drift-corrected resampling, output analysis,
// conversion), measured from the kernel's per-thread run time while the run streams, and the
// worst signal-chain block time the run reported. The simulated devices' own work is not counted.
//
//   build/relay/relay_engine_run_bench            (about 6 s per block size)
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/audio/audio_backend.h"
#include "platform/audio/com_holder.h"
#include "platform/audio/sim_world.h"
#include "relay/engine_run.h"
#include "relay/service_status.h"

using namespace korvane::relay;

namespace {

// Nanoseconds on the CPU of this process's threads with the given name.
std::uint64_t threadRunTime(const std::string& name) {
  // Threads sharing the name are added together. The kernel keeps at most 15 characters of a
  // thread name, so a longer name would match nothing.
  std::uint64_t total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string n;
    std::getline(comm, n);
    // A thread that ended since readdir leaves n empty and is skipped here.
    if (n != name) continue;
    std::ifstream stat(base + "/schedstat");
    std::uint64_t ns = 0;
    if (stat >> ns) total += ns;
  }
  closedir(dir);
  return total;
}

// Writes the simulated devices as JSON into dir and returns the file's path. The capture device
// drifts by 100 ppm, which gives the resampler something to correct, and the headphones take
// pcm24in32, unlike the float32 capture.
std::string worldFile(const std::filesystem::path& dir) {
  const nlohmann::json world = {
      {"devices",
       {{{"id", "cable"},
         {"flow", "capture"},
         {"name", "CABLE Output (VB-Audio Virtual Cable)"},
         {"default", true},
         {"format", {{"rate", 48000}, {"channels", 2}, {"sample", "float32"}}},
         {"period", {{"default", 10}, {"minimum", 3}}},
         {"driftPpm", 100},
         {"signal", {{"type", "pink"}, {"amplitude", 0.3}}}},
        {{"id", "speakers"},
         {"flow", "render"},
         {"name", "Speakers"},
         {"default", true},
         {"format", {{"rate", 48000}, {"channels", 2}, {"sample", "float32"}}}},
        {{"id", "headphones"},
         {"flow", "render"},
         {"name", "Headphones"},
         {"format", {{"rate", 48000}, {"channels", 2}, {"sample", "pcm24in32"}}},
         {"period", {{"default", 10}, {"minimum", 3}}},
         {"exclusive", {"pcm24in32"}}}}}};
  const std::string path = (dir / "world.json").string();
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is handed back.
  std::ofstream(path) << world.dump(2);
  return path;
}

void BM_EngineRun(benchmark::State& state) {
  char pattern[] = "/tmp/korvane-bench-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const std::filesystem::path dir = made;
  std::string error;
  auto backend = korvane::audio::openSimWorldFile(worldFile(dir), error);
  if (!backend) {
    state.SkipWithError(error.c_str());
    return;
  }
  korvane::audio::setAudioBackend(backend);
  korvane::audio::Held<IMMDeviceEnumerator> enumerator;
  backend->createDeviceEnumerator(enumerator.out());

  Options options;
  options.output = "Headphones";
  options.block = static_cast<std::uint64_t>(state.range(0));
  options.quiet = true;
  // Must outlast the settling time and the polling: 1.5 s + 40 x 0.1 s = 5.5 s, which leaves about
  // half a second in which both threads still exist for the second reading. A vanished thread
  // could make c2 smaller than c1, and the unsigned difference would wrap.
  options.seconds = 6.0;
  double cpuPercent = 0.0, worstUs = 0.0, budgetUs = 0.0;
  for (auto _ : state) {
    ServiceStatus status;
    activeServiceStatus.store(&status);
    stopRequested.store(false);
    // Flushed before the swap so that text already buffered reaches the real output; the flush
    // after the join likewise sends the run's remaining text to /dev/null.
    std::fflush(stdout);
    const int saved = dup(1);
    std::freopen("/dev/null", "w", stdout);
    std::thread run(
        [&] { runEngine(enumerator.get(), options, false, std::chrono::steady_clock::now()); });
    // Skip the start (stream opening, the FIFO filling up), then measure four seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto t1 = std::chrono::steady_clock::now();
    const std::uint64_t c1 = threadRunTime("ovx-capture") + threadRunTime("ovx-render");
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard<std::mutex> hold(status.lock);
      // The key may not be there yet, and operator[] on a missing key would insert null, from
      // which get throws.
      if (status.stats.contains("dspMaxUs"))
        worstUs = std::max(worstUs, status.stats["dspMaxUs"].get<double>());
      if (status.stats.contains("dspBudgetUs"))
        budgetUs = status.stats["dspBudgetUs"].get<double>();
    }
    const std::uint64_t c2 = threadRunTime("ovx-capture") + threadRunTime("ovx-render");
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    run.join();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // Cleared only after the join, since status dies at the end of this iteration.
    activeServiceStatus.store(nullptr);
    // Both threads together against the measured time: 80,000,000 ns over 4 s is 0.08 / 4, or 2 %.
    cpuPercent = static_cast<double>(c2 - c1) * 1e-9 / wall * 100.0;
    state.SetIterationTime(wall);
  }
  state.counters["cpu_percent_of_one_core"] = cpuPercent;
  state.counters["worst_block_us"] = worstUs;
  state.counters["block_budget_us"] = budgetUs;
  // The enumerator came from the backend, so it is released before the backend is taken out.
  enumerator.reset();
  korvane::audio::setAudioBackend(nullptr);
  std::filesystem::remove_all(dir);
}

// One iteration is one whole run, and the time shown is the measured window set by hand, not the
// full six seconds.
BENCHMARK(BM_EngineRun)
    ->Arg(32)
    ->Arg(256)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
