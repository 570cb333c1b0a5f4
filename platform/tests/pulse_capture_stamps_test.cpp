// The pulse layer's capture timestamps: the capture time it reads from a server's timing figures,
// and, against a real sound server, two recorders of one sink's sound, which hear the same bursts,
// so each burst's onset must carry the same time in both (the real-server test runs only on the
// private server that scripts/with-sound-server starts; elsewhere it is skipped).

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_backend.h"
#include "platform/audio/com_holder.h"
#include "platform/audio/pulse_streams.h"
#include "platform/tests/support/burst_onsets.h"
#include "platform/tests/support/pulse_backend_fixture.h"
#include "platform/tests/support/shared_stream.h"

namespace {

using namespace std::chrono_literals;

constexpr double kRate = 48000;

// Timing figures of a 48 kHz stereo float record stream (8 bytes a frame), stamped at wall clock
// 1000.5 s.
pa_timing_info figures() {
  pa_timing_info ti{};
  ti.timestamp = {1000, 500000};
  ti.synchronized_clocks = 1;
  ti.write_index = 96000 * 8;
  ti.read_index = 96000 * 8;
  return ti;
}

// The capture time of the next frame to read, in ms before (negative) or after `now`.
TEST(CaptureStamps, NextFrameTimeComesFromTheServersFiguresAsTheyHeld) {
  constexpr std::uint64_t now = 5'000'000'000;  // 500 s on the monotonic clock
  struct Case {
    const char* what;
    std::function<void(pa_timing_info&)> change;
    timespec wallNow;
    double ms;  // NAN: no time
  } cases[] = {
      {"fresh figures, nothing queued", [](pa_timing_info&) {}, {1000, 500000000}, 0},
      // The figures held 1.5 s ago: the frame was captured then, not at the moment of reading.
      {"figures 1.5 s old", [](pa_timing_info&) {}, {1002, 0}, -1500},
      {"across a second's turn", [](pa_timing_info&) {}, {1001, 2000000}, -502},
      {"10 ms queued before the read index",
       [](pa_timing_info& ti) { ti.write_index += 480 * 8; },
       {1000, 500000000},
       -10},
      // The client has read 20 ms past what the figures knew of; they are 30 ms old.
      {"read past the figures' write index",
       [](pa_timing_info& ti) { ti.read_index += 960 * 8; },
       {1000, 530000000},
       -10},
      {"3 ms in the source",
       [](pa_timing_info& ti) { ti.source_usec = 3000; },
       {1000, 500000000},
       -3},
      {"a monitor: the sink presents it 5 ms on",
       [](pa_timing_info& ti) { ti.sink_usec = 5000; },
       {1000, 500000000},
       5},
      {"figures on another machine's clock",
       [](pa_timing_info& ti) { ti.synchronized_clocks = 0; },
       {1000, 500000000},
       NAN},
      {"read index unknown",
       [](pa_timing_info& ti) { ti.read_index_corrupt = 1; },
       {1000, 500000000},
       NAN},
      {"write index unknown",
       [](pa_timing_info& ti) { ti.write_index_corrupt = 1; },
       {1000, 500000000},
       NAN},
  };
  for (const Case& c : cases) {
    pa_timing_info ti = figures();
    c.change(ti);
    const std::uint64_t t = korvane::audio::pulse::nextFrameCaptured(&ti, 8, 48000, now, c.wallNow);
    if (std::isnan(c.ms)) {
      EXPECT_EQ(t, 0u) << c.what;
    } else {
      ASSERT_NE(t, 0u) << c.what;
      EXPECT_NEAR((static_cast<double>(t) - static_cast<double>(now)) / 1e4, c.ms, 1e-3) << c.what;
    }
  }
  EXPECT_EQ(korvane::audio::pulse::nextFrameCaptured(nullptr, 8, 48000, now, {1000, 500000000}),
            0u);
}

// 20 ms bursts of a 1 kHz sine every 250 ms, 48 kHz stereo float, in a file for pacat.
std::filesystem::path writeBursts(double seconds) {
  const auto n = static_cast<std::size_t>(kRate * seconds);
  std::vector<float> s(2 * n);
  for (std::size_t i = 0; i < n; ++i)
    s[2 * i] = s[2 * i + 1] =
        (i % 12000) < 960
            ? static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kRate))
            : 0.0f;
  auto p = std::filesystem::temp_directory_path() /
           ("korvane-stamp-bursts-" + std::to_string(getpid()) + ".raw");
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(s.data()),
             static_cast<std::streamsize>(s.size() * sizeof(float)));
  return p;
}

// The stamp (seconds) of a recorded frame: its packet's stamp plus its place in the packet; 0
// where the packet had none.
double stampOf(const CaptureResult& r, std::size_t frame) {
  std::size_t first = 0;
  for (std::size_t i = 0; i < r.sizes.size(); ++i) {
    if (frame < first + r.sizes[i])
      return r.qpcs[i]
                 ? static_cast<double>(r.qpcs[i]) / 1e7 + static_cast<double>(frame - first) / kRate
                 : 0;
    first += r.sizes[i];
  }
  return 0;
}

TEST_F(PulseBackend, TwoRecordersOfOneSinkStampEachBurstAlike) {
  std::string error;
  // Always the pulse layer, also on PipeWire (through its pulse server).
  auto pulse = korvane::audio::openPulseBackend(error);
  ASSERT_TRUE(pulse) << error;
  korvane::audio::Held<IMMDeviceEnumerator> en;
  ASSERT_EQ(pulse->createDeviceEnumerator(en.out()), S_OK);
  korvane::audio::Held<IMMDeviceCollection> list;
  ASSERT_EQ(en->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, list.out()), S_OK);
  korvane::audio::Held<IMMDevice> hp;
  UINT n = 0;
  list->GetCount(&n);
  for (UINT i = 0; i < n && !hp; ++i) {
    IMMDevice* d = nullptr;
    if (FAILED(list->Item(i, &d))) continue;
    if (friendlyName(d) == "Headphones")
      hp.reset(d);
    else
      d->Release();
  }
  ASSERT_TRUE(hp);

  const double seconds = 8;
  const auto file = writeBursts(seconds + 4);
  SharedStream a, b;
  // A buffer of a second: a recorder that a loaded machine wakes late loses nothing.
  ASSERT_EQ(a.open(hp.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, 10'000'000), S_OK);
  ASSERT_EQ(b.open(hp.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, 10'000'000), S_OK);
  korvane::audio::Held<IAudioCaptureClient> ca, cb;
  ASSERT_EQ(a.client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(ca.out())),
            S_OK);
  ASSERT_EQ(b.client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(cb.out())),
            S_OK);
  const std::string play =
      "pacat --raw --format=float32le --rate=48000 --channels=2 "
      "--latency-msec=10 --device=headphones " +
      file.string() + " >/dev/null 2>&1 & echo $!";
  const std::string pid = capture(play);
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(a.client->Start(), S_OK);
  ASSERT_EQ(b.client->Start(), S_OK);
  CaptureResult ra, rb;
  std::thread ta([&] {
    ra = drain(ca.get(), a.event.get(), a.mix->nChannels,
               std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  });
  rb = drain(cb.get(), b.event.get(), b.mix->nChannels,
             std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  ta.join();
  run("kill " + pid);
  std::filesystem::remove(file);
  ASSERT_EQ(ra.failure, S_OK);
  ASSERT_EQ(rb.failure, S_OK);

  // Each burst is found in both recordings by its time: the onsets of one within 50 ms of one of
  // the other.
  const auto oa = burstOnsets(ra.left, 1, 0.1f), ob = burstOnsets(rb.left, 1, 0.1f);
  std::vector<double> diffs;
  for (std::size_t i : oa) {
    const double t = stampOf(ra, i);
    if (t == 0) continue;
    for (std::size_t j : ob) {
      const double u = stampOf(rb, j);
      if (u != 0 && std::fabs(u - t) < 0.05) {
        diffs.push_back((u - t) * 1000);
        break;
      }
    }
  }
  ASSERT_GE(diffs.size(), 12u) << oa.size() << " and " << ob.size() << " onsets";
  std::string line;
  for (double d : diffs) line += " " + std::to_string(d).substr(0, 6);
  std::printf("stamps of one sink's bursts, recorder 2 less recorder 1 (ms):%s\n", line.c_str());
  // From the second second on (each line starts from the first figures, which can be a few ms
  // off, and comes to the later ones within a second), the lines agree: the median of the
  // differences is within 0.1 ms on an idle machine. A loaded one delays the server's figures,
  // each stream's a little differently, by up to a few ms for a while; a line that drifts
  // moves by several ms a second.
  std::vector<double> late;
  for (std::size_t i = 4; i < diffs.size(); ++i) late.push_back(std::fabs(diffs[i]));
  std::nth_element(late.begin(), late.begin() + static_cast<std::ptrdiff_t>(late.size() / 2),
                   late.end());
  EXPECT_LT(late[late.size() / 2], 5.0);
}

}  // namespace
