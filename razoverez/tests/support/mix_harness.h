#pragma once
// The mix loop on simulated time: sources whose rings the test fills, a fake output device and a
// status writer into memory.
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "razoverez/mix_loop.h"
#include "razoverez/tests/support/fake_output.h"

namespace korvane::razoverez::test {

inline constexpr std::int64_t kMs = 1000000;

// Frames of a sine (or of a constant when frequency is 0), both channels alike.
inline std::vector<float> tone(std::size_t frames, double frequency, float amplitude,
                               std::size_t& phase) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i, ++phase) {
    const float s = frequency == 0.0
                        ? amplitude
                        : amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi *
                                                                  frequency * phase / 48000.0));
    v[2 * i] = s;
    v[2 * i + 1] = s;
  }
  return v;
}

struct MixHarness {
  TapFlags flags;
  SourceList sources;
  FakeOutput device;
  std::int64_t now = 5000 * kMs;
  bool json = true;
  double seconds = 0;
  char* statusText = nullptr;
  std::size_t statusSize = 0;
  std::FILE* statusFile = open_memstream(&statusText, &statusSize);
  std::unique_ptr<StatusWriter> status;
  std::unique_ptr<MixLoop> loop;

  ~MixHarness() {
    loop.reset();
    std::fclose(statusFile);
    std::free(statusText);
  }

  MixSource& add(const char* name, bool cueLift = false) {
    addSource(sources, name, 1000 + static_cast<std::uint32_t>(sources.size()), true);
    sources.back()->cueLiftApplies = cueLift;
    sizeRing(*sources.back());
    return *sources.back();
  }
  void start() {
    flags.startNs.store(now);
    status = std::make_unique<StatusWriter>(sources, flags, json, seconds, statusFile);
    loop =
        std::make_unique<MixLoop>(device.output(), sources, flags, *status, [this] { return now; });
  }
  MixLoop::Pass pass(std::int64_t advanceNs = 10 * kMs) {
    now += advanceNs;
    device.signal();
    return loop->runPass();
  }
  std::string statusLines() {
    std::fflush(statusFile);
    return std::string(statusText, statusSize);
  }
  // RMS in dB of the left channel of the last frames played.
  double playedRmsDb(std::size_t frames) const {
    const auto& p = device.played;
    const std::size_t total = p.size() / 2;
    double sum = 0;
    for (std::size_t i = total - frames; i < total; ++i) sum += double(p[2 * i]) * p[2 * i];
    return 10.0 * std::log10(sum / frames + 1e-30);
  }
};

}  // namespace korvane::razoverez::test
