// What only the simulated world offers: drift, recordings, loopback of what plays, sessions and
// process loopback, scripted events and faults, exclusive-mode rules.
#include "platform/audio/sim_world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/com_holder.h"
#include "platform/tests/support/loopback_activation.h"
#include "platform/tests/support/notification_watcher.h"
#include "platform/tests/support/shared_stream.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Opens a simulated world from JSON text and, when it closes, checks that its objects were all
// released. Devices, clients and streams taken from it therefore have to be declared after the
// World, so that they are destroyed before it. The path is the name shown in error messages, and
// its folder is where the WAV files and recordings named in the JSON are found.
struct World {
  explicit World(const std::string& json, const std::string& path = "world.json") {
    std::string error;
    backend = korvane::audio::openSimWorld(json, path, error);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // is reported here and the enumerator is requested only if there is a backend.
    EXPECT_TRUE(backend) << error;
    if (backend) {
      EXPECT_EQ(backend->createDeviceEnumerator(enumerator.out()), S_OK);
    }
  }
  ~World() {
    // The enumerator is itself an object of the world, so it has to be let go before the live
    // objects are counted.
    enumerator.reset();
    if (backend) {
      EXPECT_EQ(backend->liveObjects(), 0) << "objects of the world were not freed";
    }
  }
  korvane::audio::Held<IMMDevice> device(const wchar_t* id) {
    korvane::audio::Held<IMMDevice> d;
    EXPECT_EQ(enumerator->GetDevice(id, d.out()), S_OK);
    return d;
  }
  std::shared_ptr<korvane::audio::AudioBackend> backend;
  korvane::audio::Held<IMMDeviceEnumerator> enumerator;
};

// A folder of its own for a test's WAV files. Declared before the World, it is removed after the
// world has closed its files.
struct TempFolder {
  TempFolder() {
    char pattern[] = "/tmp/korvane-sim-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path); }
  fs::path path;
};

// A started stream with its event.
using Stream = SharedStream;

// The default buffer of 200000 units of 100 ns is 20 ms, or 960 frames at 48 kHz. A failed ASSERT
// here leaves this helper and marks the test as failed, but does not itself end the calling test.
void openShared(IMMDevice* device, DWORD flags, Stream& s, REFERENCE_TIME buffer = 200000) {
  ASSERT_EQ(s.open(device, flags, buffer), S_OK);
}

// One captured packet, copied out of the client's buffer. The samples are interleaved by channel,
// position is the device frame of the first one, and qpc is its stamp in 100 ns units, with 0
// standing for a packet without a stamp.
struct Packet {
  std::vector<float> samples;
  UINT64 position = 0;
  UINT64 qpc = 0;
  DWORD flags = 0;
};

// Captures float packets for about the given time.
std::vector<Packet> capture(IAudioClient* client, HANDLE event, std::chrono::milliseconds duration,
                            int channels) {
  // The stream is started here, so the caller must have initialized it and set its event, and it
  // is still running on return. The service goes away with this function, after the packets have
  // been copied.
  korvane::audio::Held<IAudioCaptureClient> service;
  EXPECT_EQ(client->GetService(IID_IAudioCaptureClient, service.outVoid()), S_OK);
  std::vector<Packet> packets;
  EXPECT_EQ(client->Start(), S_OK);
  const auto begin = Steady::now();
  while (Steady::now() - begin < duration) {
    // The wait is bounded, so a stream that never signals its event still lets the loop see that
    // the time is up.
    WaitForSingleObject(event, 100);
    UINT32 next = 0;
    // One signal may stand for several packets when this thread wakes late, so the queue is
    // emptied before waiting again.
    while (SUCCEEDED(service->GetNextPacketSize(&next)) && next > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      Packet p;
      if (FAILED(service->GetBuffer(&data, &frames, &p.flags, &p.position, &p.qpc))) break;
      const auto* f = reinterpret_cast<const float*>(data);
      // The samples must be copied before ReleaseBuffer, because the data pointer is valid only
      // until then. Two channels of 480 frames make 960 floats.
      p.samples.assign(f, f + static_cast<std::size_t>(frames) * channels);
      service->ReleaseBuffer(frames);
      packets.push_back(std::move(p));
    }
  }
  return packets;
}

// Root mean square of the samples from index `from` on, counted in samples and not in frames. With
// nothing left to measure it gives 0 rather than dividing by zero. A sine of amplitude A measures
// A / sqrt(2), a constant its own absolute value.
double rms(const std::vector<float>& samples, std::size_t from = 0) {
  double sum = 0;
  for (std::size_t i = from; i < samples.size(); ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return samples.size() > from ? std::sqrt(sum / static_cast<double>(samples.size() - from)) : 0.0;
}

// Puts the packets end to end in the order they were taken. Frames lost between two packets leave
// no gap in the result.
std::vector<float> joined(const std::vector<Packet>& packets) {
  std::vector<float> all;
  for (const Packet& p : packets) all.insert(all.end(), p.samples.begin(), p.samples.end());
  return all;
}

// The performance counter now: the steady clock in 100-ns units.
std::int64_t qpcNow() {
  // Dividing nanoseconds by 100 gives the unit of the packet stamps, so one second is 10,000,000.
  // The division drops a fraction of a unit, which the comparisons below absorb with a slack of 10
  // units.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
             .count() /
         100;
}

// Positions are checked against the stamps of the same call, and stamps against the steady clock
// read around the call, so that however late the test's thread runs, the figures stay exact.
TEST(SimClock, DriftShowsInPositionsAgainstStamps) {
  // One clock runs fast and one slow, and each flow is measured its own way: the capture device by
  // the position and stamp of its packets, the render device by IAudioClock.
  World world(R"json({"devices": [
      {"id": "fast", "flow": "capture", "name": "Fast", "driftPpm": 300, "signal": {"type": "sine"}},
      {"id": "slow", "flow": "render", "name": "Slow", "driftPpm": -250}]})json");
  {
    korvane::audio::Held<IMMDevice> device = world.device(L"fast");
    Stream s;
    openShared(device.get(), 0, s);
    korvane::audio::Held<IAudioCaptureClient> service;
    ASSERT_EQ(s.client->GetService(IID_IAudioCaptureClient, service.outVoid()), S_OK);
    // One 10 ms period of the device clock, in counter units.
    const double period = 480.0 / (48000.0 * (1 + 300e-6)) * 1e7;
    std::vector<Packet> packets;
    ASSERT_EQ(s.client->Start(), S_OK);
    // 40 packets take about 0.4 s; the minute is there only to end the test if packets stop
    // coming.
    const auto giveUp = Steady::now() + std::chrono::seconds(60);
    while (packets.size() < 40 && Steady::now() < giveUp) {
      WaitForSingleObject(s.event.get(), 100);
      for (;;) {
        // The time is read before asking for the size. The packet after the newest one ends two
        // periods after the newest one's stamp; if it was incomplete when asked, that end lies
        // after `before`, however long the call itself took.
        const std::int64_t before = qpcNow();
        UINT32 next = 0;
        ASSERT_EQ(service->GetNextPacketSize(&next), S_OK);
        if (next == 0) {
          // Nothing left: the next packet was not complete when asked, so the newest one taken
          // began less than two periods before.
          if (!packets.empty()) {
            EXPECT_GT(static_cast<double>(packets.back().qpc), before - 2 * period - 10);
          }
          break;
        }
        BYTE* data = nullptr;
        UINT32 frames = 0;
        Packet p;
        ASSERT_EQ(service->GetBuffer(&data, &frames, &p.flags, &p.position, &p.qpc), S_OK);
        ASSERT_EQ(service->ReleaseBuffer(frames), S_OK);
        // A packet is handed out only once its last frame was captured.
        EXPECT_LE(static_cast<double>(p.qpc) + period, static_cast<double>(qpcNow()) + 10);
        packets.push_back(p);
      }
    }
    ASSERT_GE(packets.size(), 40u);
    const double frames = static_cast<double>(packets.back().position - packets.front().position);
    const double seconds = static_cast<double>(packets.back().qpc - packets.front().qpc) / 1e7;
    // 40 packets span 39 periods: 18720 frames in about 0.38988 s is 48014.4 frames a second, or
    // 300 ppm above nominal. An error of one stamp unit over that span is about 0.26 ppm, which
    // stays inside the tolerance of 1.
    EXPECT_NEAR((frames / seconds / 48000.0 - 1.0) * 1e6, 300.0, 1.0);
  }
  {
    korvane::audio::Held<IMMDevice> device = world.device(L"slow");
    Stream s;
    // A 2 s buffer kept full: the position counts only frames played, so the device must not run
    // dry while the test's thread waits for its turn.
    openShared(device.get(), 0, s, 20'000'000);
    korvane::audio::Held<IAudioRenderClient> render;
    korvane::audio::Held<IAudioClock> clock;
    ASSERT_EQ(s.client->GetService(IID_IAudioRenderClient, render.outVoid()), S_OK);
    ASSERT_EQ(s.client->GetService(IID_IAudioClock, clock.outVoid()), S_OK);
    UINT32 buffer = 0;
    ASSERT_EQ(s.client->GetBufferSize(&buffer), S_OK);
    // Fills whatever room is free, so it can be called at any moment and as late as the 2 s buffer
    // allows. The silent flag saves writing samples, while the frames still count as played in the
    // clock's position.
    auto topUp = [&] {
      UINT32 queued = 0;
      ASSERT_EQ(s.client->GetCurrentPadding(&queued), S_OK);
      if (queued == buffer) return;
      BYTE* data = nullptr;
      ASSERT_EQ(render->GetBuffer(buffer - queued, &data), S_OK);
      ASSERT_EQ(render->ReleaseBuffer(buffer - queued, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    };
    // The buffer is filled before Start, so the device has frames to play from its first period
    // on.
    topUp();
    ASSERT_EQ(s.client->Start(), S_OK);
    UINT64 p0 = 0, q0 = 0, p1 = 0, q1 = 0;
    // Each reading returns a position together with the stamp it belongs to. The rate is taken
    // from the two pairs, so a delay between the call and the next line does not enter the figure.
    ASSERT_EQ(clock->GetPosition(&p0, &q0), S_OK);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      topUp();
      ASSERT_EQ(clock->GetPosition(&p1, &q1), S_OK);
    } while (q1 - q0 < 5'000'000);
    // A dry queue would hold the position back and look like a slower clock, so the drift is
    // judged only if frames are still waiting.
    UINT32 queued = 0;
    ASSERT_EQ(s.client->GetCurrentPadding(&queued), S_OK);
    ASSERT_GT(queued, 0u) << "the device ran dry";
    // At -250 ppm, half a second plays 6 frames fewer than the nominal rate would.
    const double expected = static_cast<double>(q1 - q0) / 1e7 * 48000.0 * (1 - 250e-6);
    // For exactly half a second the expected value is 0.5 x 48000 x 0.99975 = 23994 frames. A
    // tolerance of 2 is less than the 6 frames of drift, so a device running at the nominal 24000
    // would fail.
    EXPECT_NEAR(static_cast<double>(p1 - p0), expected, 2.0);
  }
}

// Capture packets as the device file describes them: signal levels, silent flags, missing stamps,
// and packets lost to a reader that fell behind.
TEST(SimCapture, SignalsFlagsStampsAndOverflow) {
  // The WAV file must be complete before the world opens, because a world whose file cannot be
  // opened is refused.
  TempFolder folder;
  {
    // A one-second WAV file of a constant 0.5 on the left and -0.25 on the right.
    std::vector<std::int16_t> frames(2 * 48000);
    for (std::size_t i = 0; i < frames.size(); i += 2) {
      // Divided by 32768, these are exactly 0.5 and -0.25, so the float samples read later can be
      // compared without a wide tolerance.
      frames[i] = 16384;
      frames[i + 1] = -8192;
    }
    // The stream lives in this inner block, whose end flushes and closes the file before the world
    // reads it.
    std::ofstream wav(folder.path / "in.wav", std::ios::binary);
    // The bytes are written in the machine's own order, which is the order a RIFF file uses on a
    // little-endian machine.
    auto u32 = [&](std::uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
    wav.write("RIFF", 4);
    // The RIFF size leaves out its own eight leading bytes: 4 for WAVE, 24 for the format chunk
    // and 8 for the data header make 36. With 96000 samples of 2 bytes the total is 192036.
    u32(36 + static_cast<std::uint32_t>(frames.size() * 2));
    wav.write("WAVEfmt ", 8);
    // The format chunk has 16 bytes: PCM, 2 channels, 48000 frames a second, 192000 bytes a
    // second, 4 bytes a frame and 16 bits a sample. The byte rate is the frame rate times the
    // frame size, so a change to one needs the others changed too.
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(192000);
    u16(4);
    u16(16);
    wav.write("data", 4);
    u32(static_cast<std::uint32_t>(frames.size() * 2));
    wav.write(reinterpret_cast<const char*>(frames.data()),
              static_cast<std::streamsize>(frames.size() * 2));
  }
  // The two silent devices differ on purpose: "quiet" flags its packets as silent and gives no
  // stamps, while "zeros" delivers zero samples as ordinary stamped data. A reader cannot tell
  // silence from the flag alone.
  World world(R"json({"devices": [
      {"id": "pink", "flow": "capture", "name": "Pink", "signal": {"type": "pink", "amplitude": 0.5}},
      {"id": "quiet", "flow": "capture", "name": "Quiet", "signal": {"type": "silence", "flagged": true}, "timestamps": false},
      {"id": "zeros", "flow": "capture", "name": "Zeros", "signal": {"type": "silence"}},
      {"id": "file", "flow": "capture", "name": "File", "signal": {"type": "wav", "file": "in.wav"}}]})json",
              (folder.path / "world.json").string());
  struct Case {
    const wchar_t* id;
    bool silentFlag;
    bool stamped;
  };
  for (const Case c :
       {Case{L"pink", false, true}, Case{L"quiet", true, false}, Case{L"zeros", false, true}}) {
    korvane::audio::Held<IMMDevice> device = world.device(c.id);
    Stream s;
    openShared(device.get(), 0, s);
    const std::vector<Packet> packets =
        capture(s.client.get(), s.event.get(), std::chrono::milliseconds(120), 2);
    ASSERT_FALSE(packets.empty());
    for (const Packet& p : packets) {
      EXPECT_EQ((p.flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0, c.silentFlag);
      EXPECT_EQ(p.qpc != 0, c.stamped);
    }
    const double level = rms(joined(packets));
    if (c.id == std::wstring(L"pink")) {
      // The level of noise over a short stretch varies, so it is only bounded: clearly above
      // silence and below the amplitude of 0.5.
      EXPECT_GT(level, 0.02);
      EXPECT_LT(level, 0.5);
    } else {
      EXPECT_EQ(level, 0.0);
    }
  }
  {
    korvane::audio::Held<IMMDevice> device = world.device(L"file");
    Stream s;
    openShared(device.get(), 0, s);
    const std::vector<Packet> packets =
        capture(s.client.get(), s.event.get(), std::chrono::milliseconds(60), 2);
    ASSERT_FALSE(packets.empty());
    // The file is constant on each channel, so this holds wherever in the file the packet begins.
    // It also shows that left and right were not swapped.
    EXPECT_FLOAT_EQ(packets.front().samples[0], 0.5f);
    EXPECT_FLOAT_EQ(packets.front().samples[1], -0.25f);
  }
  {
    // A reader that sleeps through five periods finds only what the 20 ms buffer held, the
    // first packet after the loss flagged, and the positions moved on by the lost frames.
    korvane::audio::Held<IMMDevice> device = world.device(L"pink");
    Stream s;
    openShared(device.get(), 0, s);
    korvane::audio::Held<IAudioCaptureClient> service;
    ASSERT_EQ(s.client->GetService(IID_IAudioCaptureClient, service.outVoid()), S_OK);
    ASSERT_EQ(s.client->Start(), S_OK);
    // The stream runs while nobody reads, for longer than its 20 ms buffer can hold, which forces
    // the loss.
    std::this_thread::sleep_for(std::chrono::milliseconds(65));
    std::vector<std::pair<UINT64, DWORD>> seen;
    UINT32 next = 0;
    // The cap of 10 ends the loop even if new packets kept arriving as fast as they are read; the
    // count is checked below.
    while (SUCCEEDED(service->GetNextPacketSize(&next)) && next > 0 && seen.size() < 10) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 position = 0;
      ASSERT_EQ(service->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
      BYTE* again = nullptr;
      UINT32 againFrames = 0;
      DWORD againFlags = 0;
      // Asking again while a packet is still held must be refused without disturbing it: the
      // release that follows still has to succeed with the first packet's frame count.
      EXPECT_EQ(service->GetBuffer(&again, &againFrames, &againFlags, nullptr, nullptr),
                AUDCLNT_E_OUT_OF_ORDER);
      ASSERT_EQ(service->ReleaseBuffer(frames), S_OK);
      seen.emplace_back(position, flags);
    }
    ASSERT_EQ(seen.size(), 2u);  // 960 frames of buffer, 480 a packet
    EXPECT_NE(seen[0].second & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0u);
    EXPECT_EQ(seen[1].second & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0u);
    // With packets 0 to 5 captured and the newest two kept, the first one left starts at 4 x 480 =
    // 1920. A thread that slept longer finds a higher position, so this is a lower bound.
    EXPECT_GE(seen[0].first, 4u * 480);
    EXPECT_EQ(seen[1].first, seen[0].first + 480);
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    // The empty answer is a success code, so SUCCEEDED alone would not tell it from a packet. The
    // frame count is set to 0 as well.
    EXPECT_EQ(service->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_S_BUFFER_EMPTY);
    EXPECT_EQ(frames, 0u);
  }
}

// Reads a 32-bit float WAV file.
bool readFloatWav(const fs::path& path, int& channels, std::uint32_t& rate,
                  std::vector<float>& samples) {
  // The fields are read at fixed offsets, which fits a file whose format chunk is followed
  // directly by the data chunk, with samples starting at byte 44. It is meant for the recordings
  // the simulated world writes, not for WAV files in general.
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The length is checked first, since the reads at bytes 20 to 43 and the subtraction of 44 below
  // depend on it.
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return false;
  std::uint16_t tag, ch;
  std::uint32_t dataSize;
  std::memcpy(&tag, &bytes[20], 2);
  std::memcpy(&ch, &bytes[22], 2);
  std::memcpy(&rate, &bytes[24], 4);
  std::memcpy(&dataSize, &bytes[40], 4);
  // Tag 3 is IEEE float. A data size reaching past the end of the file is refused before anything
  // is copied.
  if (tag != 3 || dataSize > bytes.size() - 44) return false;
  channels = ch;
  samples.resize(dataSize / 4);
  std::memcpy(samples.data(), &bytes[44], dataSize);
  return true;
}

// A file that cannot be opened gives an empty list, so callers check the number of lines before
// they index into it.
std::vector<std::string> lines(const fs::path& path) {
  std::ifstream file(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(file, line);) out.push_back(line);
  return out;
}

// Plays `frames` of a 1 kHz tone at 0.5, lets the queue run dry for at least `gap`, then plays
// `frames` more, and stops once they have played. Each stretch is written whole into a 1 s
// buffer, so however late the test's thread runs, the device never runs dry inside one.
void playToneTwice(IMMDevice* device, UINT32 frames, std::chrono::milliseconds gap) {
  Stream s;
  // 10,000,000 units are 1 s, or 48000 frames at 48 kHz, so `frames` must not exceed that for a
  // stretch to fit in one write.
  openShared(device, 0, s, 10'000'000);
  korvane::audio::Held<IAudioRenderClient> render;
  korvane::audio::Held<IAudioClock> clock;
  ASSERT_EQ(s.client->GetService(IID_IAudioRenderClient, render.outVoid()), S_OK);
  ASSERT_EQ(s.client->GetService(IID_IAudioClock, clock.outVoid()), S_OK);
  // Counts the frames written over both stretches. It serves as the phase of the tone, which
  // carries on across the gap, and as the position that `drain` waits for.
  std::uint64_t n = 0;
  auto write = [&] {
    BYTE* data = nullptr;
    ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
    auto* f = reinterpret_cast<float*>(data);
    for (UINT32 i = 0; i < frames; ++i, ++n)
      f[2 * i] = f[2 * i + 1] =
          0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / 48000.0));
    ASSERT_EQ(render->ReleaseBuffer(frames, 0), S_OK);
  };
  // Waits until every frame written so far has played.
  auto drain = [&] {
    // The clock counts frames played and not the time spent dry, so comparing it with `n` still
    // works after the gap.
    for (UINT64 played = 0, stamp = 0; played < n;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(clock->GetPosition(&played, &stamp), S_OK);
    }
  };
  write();
  ASSERT_EQ(s.client->Start(), S_OK);
  drain();
  // The pause begins once the queue is known to be empty and the stream keeps running, so the
  // underrun lasts about the gap or longer.
  std::this_thread::sleep_for(gap);
  write();
  drain();
  ASSERT_EQ(s.client->Stop(), S_OK);
}

TEST(SimRecording, HoldsWhatWasPlayedOnOneTimelineWithItsEvents) {
  TempFolder folder;
  const std::size_t stretch = 14400;  // 0.3 s
  {
    World world(
        R"json({"devices": [{"id": "hp", "flow": "render", "name": "Headphones", "record": "out.wav", "driftPpm": -200}]})json",
        (folder.path / "world.json").string());
    korvane::audio::Held<IMMDevice> device = world.device(L"hp");
    playToneTwice(device.get(), stretch, std::chrono::milliseconds(150));
    // The recording is flushed while the world is still open; the block then ends and closes the
    // world before the files are read back.
    korvane::audio::flushSimRecordings(*world.backend);
  }
  int channels = 0;
  std::uint32_t rate = 0;
  std::vector<float> samples;
  ASSERT_TRUE(readFloatWav(folder.path / "out.wav", channels, rate, samples));
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 48000u);
  const std::vector<std::string> events = lines(folder.path / "out.wav.events");
  ASSERT_GE(events.size(), 4u);
  // rfind with a start of 0 can match only at the beginning, so this is a "starts with" test. The
  // stamp that follows differs from run to run and is left open.
  EXPECT_EQ(events[0].rfind("{\"event\":\"origin\",\"qpc\":", 0), 0u) << events[0];
  EXPECT_NE(events[0].find("\"driftPpm\":-200}"), std::string::npos) << events[0];
  EXPECT_EQ(events[1].rfind("{\"event\":\"start\",\"frame\":0,", 0), 0u) << events[1];
  EXPECT_NE(events[1].find("\"exclusive\":false"), std::string::npos);
  EXPECT_EQ(events.back().rfind("{\"event\":\"stop\",\"frame\":", 0), 0u) << events.back();
  // One underrun where the first stretch ran out, lasting at least the gap; the queue may also
  // have run dry after the second stretch, before the stop.
  std::vector<std::pair<long long, long long>> underruns;  // frame, frames
  for (const std::string& e : events)
    if (e.rfind("{\"event\":\"underrun\"", 0) == 0) {
      long long at = 0, length = 0;
      // A line laid out differently leaves the values it did not match at 0, and a frame of 0 then
      // fails the comparison with the stretch below.
      std::sscanf(e.c_str(), "{\"event\":\"underrun\",\"frame\":%lld,\"frames\":%lld}", &at,
                  &length);
      underruns.emplace_back(at, length);
    }
  ASSERT_GE(underruns.size(), 1u);
  const auto [underrunFrame, underrunFrames] = underruns[0];
  EXPECT_EQ(underrunFrame, static_cast<long long>(stretch));
  // 0.15 s is 7200 frames; one period of 480 is allowed for, which makes the lower bound 6720.
  EXPECT_GE(underrunFrames, static_cast<long long>(0.15 * 48000) - 480);
  // u0 and u1 bound the silence as a half-open range of frames. With an underrun of 7200 frames
  // they would be 14400 and 21600, and the second stretch would end at 36000.
  const auto u0 = static_cast<std::size_t>(underrunFrame);
  const auto u1 = static_cast<std::size_t>(underrunFrame + underrunFrames);
  ASSERT_LE(underruns.size(), 2u);
  if (underruns.size() == 2) {
    // The recording's timeline includes the silent frames, unlike the clock's position, so a
    // second underrun begins after both stretches and the first gap.
    EXPECT_EQ(underruns[1].first, static_cast<long long>(u1 + stretch));
  }
  // The file: tone, silence exactly where the underrun was, tone again.
  const std::size_t frames = samples.size() / 2;
  ASSERT_GE(frames, u1 + stretch);
  // Takes a range of frames and measures both channels together; the factor 2 turns frames into
  // interleaved samples.
  auto rmsOf = [&](std::size_t from, std::size_t to) {
    std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(2 * from),
                            samples.begin() + static_cast<std::ptrdiff_t>(2 * to));
    return rms(part);
  };
  EXPECT_NEAR(rmsOf(0, u0), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_EQ(rmsOf(u0, u1), 0.0);
  EXPECT_NEAR(rmsOf(u1, u1 + stretch), 0.5 / std::sqrt(2.0), 0.01);
  // No sample was lost or doubled inside a stretch: a clean 1 kHz tone has no steps above its
  // largest slope.
  double largestStep = 0;
  // Compares neighbouring frames on the left channel. Each loop starts one frame into its stretch,
  // so the borders with the silence are not counted as steps.
  for (std::size_t i = 1; i < u0; ++i)
    largestStep = std::max(largestStep, std::abs(double(samples[2 * i]) - samples[2 * i - 2]));
  for (std::size_t i = u1 + 1; i < u1 + stretch; ++i)
    largestStep = std::max(largestStep, std::abs(double(samples[2 * i]) - samples[2 * i - 2]));
  // The steepest slope of the tone is 0.5 x 2 pi x 1000 / 48000, about 0.0654 a sample, and the
  // limit with 1% slack is about 0.0661. A sample missing near a zero crossing would give a step
  // of about 0.13.
  EXPECT_LT(largestStep, 0.5 * 2 * M_PI * 1000 / 48000 * 1.01);
}

// A stream at another rate than the device (converted on the way) keeps its level and length.
TEST(SimRecording, ConvertedStreamKeepsItsLevel) {
  TempFolder folder;
  {
    World world(R"json({"devices": [{"id": "tv", "flow": "render", "name": "TV", "record": "tv.wav",
                            "format": {"rate": 44100, "channels": 6}}]})json",
                (folder.path / "world.json").string());
    korvane::audio::Held<IMMDevice> device = world.device(L"tv");
    Stream s;
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, s.client.outVoid()), S_OK);
    // Two float channels of 4 bytes give 8 bytes a frame and 384000 bytes a second. This matches
    // the device in neither rate nor channels, so the stream depends on the conversion flag passed
    // to Initialize.
    WAVEFORMATEX f{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
    ASSERT_EQ(s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM,
                                   200000, 0, &f, nullptr),
              S_OK);
    korvane::audio::Held<IAudioRenderClient> render;
    ASSERT_EQ(s.client->GetService(IID_IAudioRenderClient, render.outVoid()), S_OK);
    UINT32 buffer = 0;
    ASSERT_EQ(s.client->GetBufferSize(&buffer), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(render->GetBuffer(buffer, &data), S_OK);
    // A constant signal keeps its value through a change of rate, so the converted frames can be
    // found by comparing with exactly 0.25.
    std::fill_n(reinterpret_cast<float*>(data), 2 * buffer, 0.25f);
    ASSERT_EQ(render->ReleaseBuffer(buffer, 0), S_OK);
    ASSERT_EQ(s.client->Start(), S_OK);
    // 60 ms is well over the 20 ms that were queued, so the whole buffer has played before the
    // stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_EQ(s.client->Stop(), S_OK);
  }
  int channels = 0;
  std::uint32_t rate = 0;
  std::vector<float> samples;
  ASSERT_TRUE(readFloatWav(folder.path / "tv.wav", channels, rate, samples));
  ASSERT_EQ(channels, 6);
  EXPECT_EQ(rate, 44100u);
  // The written frames play for buffer x 44100 / 48000 device frames, on the first two channels.
  std::size_t loud = 0;
  // The bound i + 5 keeps the six-channel access inside the samples even if the last frame were
  // cut short.
  for (std::size_t i = 0; i + 5 < samples.size(); i += 6) {
    if (samples[i] == 0.25f && samples[i + 1] == 0.25f) ++loud;
    EXPECT_EQ(samples[i + 2], 0.0f);
  }
  // 960 frames at 48 kHz become 960 x 44100 / 48000 = 882. Two frames are allowed for the ends,
  // where a converted frame may fall short of the full level.
  EXPECT_NEAR(static_cast<double>(loud), 960.0 * 44100 / 48000, 2.0);
}

TEST(SimLoopback, HearsSessionsAndThisProgramsOwnStreams) {
  World world(R"json({"devices": [
      {"id": "spk", "flow": "render", "name": "Speakers", "default": true},
      {"id": "hp", "flow": "render", "name": "Headphones"}],
      "processes": [
        {"pid": 100, "image": "C:\\Games\\game.exe",
         "sessions": [{"device": "spk", "signal": {"type": "sine", "frequency": 440, "amplitude": 0.4}}]},
        {"pid": 200, "image": "C:\\Apps\\idle.exe",
         "sessions": [{"device": "spk", "state": "inactive", "signal": {"type": "sine", "amplitude": 0.9}}]}]})json");
  korvane::audio::Held<IMMDevice> spk = world.device(L"spk");
  korvane::audio::Held<IMMDevice> hp = world.device(L"hp");
  {
    Stream s;
    openShared(spk.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, s);
    const std::vector<Packet> packets =
        capture(s.client.get(), s.event.get(), std::chrono::milliseconds(200), 2);
    ASSERT_GT(packets.size(), 5u);
    // The playing session alone measures about 0.283. If the inactive one were mixed in as well,
    // the level would be near 0.70.
    EXPECT_NEAR(rms(joined(packets)), 0.4 / std::sqrt(2.0), 0.01);  // the active session only
    for (const Packet& p : packets) EXPECT_EQ(p.flags & AUDCLNT_BUFFERFLAGS_SILENT, 0u);
  }
  {
    // Nothing plays on the headphones: silent packets.
    Stream s;
    openShared(hp.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, s);
    const std::vector<Packet> packets =
        capture(s.client.get(), s.event.get(), std::chrono::milliseconds(100), 2);
    ASSERT_FALSE(packets.empty());
    for (const Packet& p : packets) EXPECT_NE(p.flags & AUDCLNT_BUFFERFLAGS_SILENT, 0u);
  }
  {
    // This program plays a constant 0.25 on the headphones: the loopback hears it. The render
    // buffer holds 2 s, so that the headphones never run dry while the test's thread waits.
    Stream out;
    openShared(hp.get(), 0, out, 20'000'000);
    korvane::audio::Held<IAudioRenderClient> render;
    ASSERT_EQ(out.client->GetService(IID_IAudioRenderClient, render.outVoid()), S_OK);
    UINT32 buffer = 0;
    out.client->GetBufferSize(&buffer);
    // Tops up the queue with the constant. With no room, or on a failed call, it leaves the queue
    // as it is and the next pass of the loop tries again.
    auto fill = [&] {
      UINT32 queued = 0;
      out.client->GetCurrentPadding(&queued);
      BYTE* data = nullptr;
      const UINT32 frames = buffer - queued;
      if (frames == 0 || FAILED(render->GetBuffer(frames, &data))) return;
      std::fill_n(reinterpret_cast<float*>(data), 2 * frames, 0.25f);
      render->ReleaseBuffer(frames, 0);
    };
    fill();
    ASSERT_EQ(out.client->Start(), S_OK);
    Stream in;
    openShared(hp.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, in);
    korvane::audio::Held<IAudioCaptureClient> service;
    ASSERT_EQ(in.client->GetService(IID_IAudioCaptureClient, service.outVoid()), S_OK);
    ASSERT_EQ(in.client->Start(), S_OK);
    std::vector<float> heard;
    const auto giveUp = Steady::now() + std::chrono::seconds(30);
    // 2 x 9600 samples are 9600 stereo frames, or 200 ms of sound; the 30 s limit matters only
    // when nothing is heard.
    while (heard.size() < 2 * 9600 && Steady::now() < giveUp) {
      // The render stream's event paces the loop. Each wake refills the headphones first and then
      // empties the loopback queue, so one thread serves both streams.
      WaitForSingleObject(out.event.get(), 100);
      fill();
      UINT32 next = 0;
      while (SUCCEEDED(service->GetNextPacketSize(&next)) && next > 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        ASSERT_EQ(service->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
        const auto* f = reinterpret_cast<const float*>(data);
        heard.insert(heard.end(), f, f + 2 * frames);
        service->ReleaseBuffer(frames);
      }
    }
    ASSERT_GT(heard.size(), 4800u);
    // The first 960 samples, 480 stereo frames or 10 ms, are left out of the measurement.
    EXPECT_NEAR(rms(heard, 960), 0.25, 0.01);
  }
}

// Starts an activation and returns only the result of the call itself; the outcome arrives later
// through the handler. The caller must keep the handler alive until then, and has to wait on it
// before reading its result or client.
HRESULT activateLoopback(korvane::audio::AudioBackend& backend, DWORD pid, bool include,
                         ActivationHandler& handler) {
  LoopbackParams params(pid, include ? PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE
                                     : PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE);
  // The operation is released when this helper returns, and the handler is still told of the
  // completion afterwards.
  korvane::audio::Held<IActivateAudioInterfaceAsyncOperation> operation;
  return backend.activateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK,
                                             IID_IAudioClient, params.get(), &handler,
                                             operation.out());
}

// The world shared by the process and session tests. 101 is a child of 100, so the two form one
// tree although they play on different endpoints; 200 stands apart, and 300 has ended but left a
// session behind. The expired session's amplitude of 0.9 would stand out in any mix that wrongly
// included it.
const char* const processes = R"json({"devices": [
  {"id": "spk", "flow": "render", "name": "Speakers", "default": true},
  {"id": "hp", "flow": "render", "name": "Headphones"}],
  "processes": [
    {"pid": 100, "parent": 1, "image": "C:\\Games\\game.exe",
     "sessions": [{"device": "spk", "signal": {"type": "sine", "frequency": 500, "amplitude": 0.3}}]},
    {"pid": 101, "parent": 100, "image": "C:\\Games\\helper.exe",
     "sessions": [{"device": "hp", "signal": {"type": "sine", "frequency": 700, "amplitude": 0.4}}]},
    {"pid": 200, "parent": 1, "image": "C:\\Apps\\chat.exe",
     "sessions": [{"device": "spk", "signal": {"type": "sine", "frequency": 900, "amplitude": 0.2}},
                  {"device": "hp", "state": "expired", "signal": {"type": "sine", "amplitude": 0.9}, "control2": false}]},
    {"pid": 300, "parent": 1, "image": "/usr/bin/gone", "running": false,
     "sessions": [{"device": "hp", "state": "inactive"}]}]})json";

TEST(SimProcessLoopback, CapturesATreeOrEverythingElse) {
  World world(processes);
  struct Case {
    DWORD pid;
    bool include;
    double amplitude;  // of the mix: sqrt of the sum of squares
  };
  // Tones of different frequencies add by power: 0.3 and 0.4 make sqrt(0.09 + 0.16) = 0.5, which
  // is measured as 0.5 / sqrt(2), about 0.354. Sounds on both endpoints count, since the capture
  // follows processes and not a device.
  const Case cases[] = {
      {100, true, std::sqrt(0.3 * 0.3 + 0.4 * 0.4)},  // the game and its child
      {101, true, 0.4},
      {100, false, 0.2},  // everything but the game's tree
      {200, true, 0.2},
      {200, false, std::sqrt(0.3 * 0.3 + 0.4 * 0.4)},
  };
  for (const Case& c : cases) {
    ActivationHandler handler;
    ASSERT_EQ(activateLoopback(*world.backend, c.pid, c.include, handler), S_OK);
    ASSERT_TRUE(handler.wait(std::chrono::seconds(2)));
    ASSERT_EQ(handler.activateResult, S_OK);
    ASSERT_NE(handler.client, nullptr);
    Stream s;
    *s.client.out() = handler.client;
    WAVEFORMATEX f{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
    ASSERT_EQ(
        s.client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                             AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                 AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_LOOPBACK,
                             200000, 0, &f, nullptr),
        S_OK);
    // An auto-reset event, initially unset. An event-driven stream needs it before Start, which
    // capture() calls.
    s.event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(s.client->SetEventHandle(s.event.get()), S_OK);
    const std::vector<Packet> packets =
        capture(s.client.get(), s.event.get(), std::chrono::milliseconds(150), 2);
    ASSERT_GT(packets.size(), 5u);
    EXPECT_EQ(packets.front().samples.size(), 960u);  // 10 ms at 48 kHz stereo
    EXPECT_NEAR(rms(joined(packets)), c.amplitude / std::sqrt(2.0), 0.01)
        << "pid " << c.pid << " include " << c.include;
    // Once the activation is over, the one reference left is the test's own, so the world keeps
    // none.
    EXPECT_EQ(handler.refs.load(), 1u);
  }
}

TEST(SimProcessLoopback, ActivationFaults) {
  struct Case {
    const char* world;  // the processLoopback object
    HRESULT call;
    bool completes;
    HRESULT result;
    bool client;
  };
  // The faults strike at four points: the call itself is refused, the activation completes with an
  // error, it completes with success but hands over no client, or it never completes. E_FAIL in
  // the rows without completion is what the handler holds when nothing was reported to it.
  const Case cases[] = {
      {R"({"call": "0x80070005"})", E_ACCESSDENIED, false, E_FAIL, false},
      {R"({"result": "0x88890008"})", S_OK, true, AUDCLNT_E_UNSUPPORTED_FORMAT, false},
      {R"({"delivers": false})", S_OK, true, S_OK, false},
      {R"({"completes": false})", S_OK, false, E_FAIL, false},
  };
  for (const Case& c : cases) {
    // The handler is declared outside the block so that it outlives the world, and its references
    // can be counted after the world has closed.
    ActivationHandler handler;
    {
      World world(std::string(R"({"processLoopback": )") + c.world + "}");
      EXPECT_EQ(activateLoopback(*world.backend, 100, true, handler), c.call) << c.world;
      // The 2 s are an upper limit that normally ends early. The 200 ms are waited out in full,
      // since there the point is that nothing arrives.
      EXPECT_EQ(handler.wait(std::chrono::milliseconds(c.completes ? 2000 : 200)), c.completes)
          << c.world;
      EXPECT_EQ(handler.activateResult, c.result) << c.world;
      EXPECT_EQ(handler.client != nullptr, c.client);
    }
    // The world let go of the handler, completed or not.
    EXPECT_EQ(handler.refs.load(), 1u) << c.world;
  }
}

TEST(SimProcessLoopback, SlowActivationsAndDriftingClocks) {
  // The extra object is inserted at index 1, right after the opening brace, so the shared text has
  // to begin with that brace and the insertion has to end with a comma.
  World world(
      std::string(processes).insert(1, R"("processLoopback": {"delay": 0.3, "driftPpm": 300}, )"));
  ActivationHandler handler;
  // Read before the call, so the measured time cannot come out shorter than the real delay. The
  // check allows 10 ms less than the 300 ms asked for.
  const auto called = Steady::now();
  ASSERT_EQ(activateLoopback(*world.backend, 100, true, handler), S_OK);
  ASSERT_TRUE(handler.wait(std::chrono::seconds(5)));
  EXPECT_GE(Steady::now() - called, std::chrono::milliseconds(290));  // not before its delay
  ASSERT_NE(handler.client, nullptr);
  Stream s;
  *s.client.out() = handler.client;
  WAVEFORMATEX f{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
  ASSERT_EQ(
      s.client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                           AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                               AUDCLNT_STREAMFLAGS_LOOPBACK,
                           200000, 0, &f, nullptr),
      S_OK);
  s.event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_EQ(s.client->SetEventHandle(s.event.get()), S_OK);
  const std::vector<Packet> packets =
      capture(s.client.get(), s.event.get(), std::chrono::milliseconds(600), 2);
  // More than 20 packets span at least 0.2 s. One stamp unit over that length is about 0.5 ppm,
  // which leaves the tolerance of 1 ppm meaningful.
  ASSERT_GT(packets.size(), 20u);
  // The client's clock runs 300 ppm fast: its positions against its stamps.
  const double frames = static_cast<double>(packets.back().position - packets.front().position);
  const double seconds = static_cast<double>(packets.back().qpc - packets.front().qpc) / 1e7;
  EXPECT_NEAR((frames / seconds / 48000.0 - 1.0) * 1e6, 300.0, 1.0);
}

TEST(SimSessions, ListedPerEndpointWithStatesAndProcesses) {
  World world(processes);
  // What a session reveals to a client. The process id is reached through IAudioSessionControl2,
  // so it stays 0 for a session that does not offer that interface.
  struct Seen {
    DWORD pid;
    AudioSessionState state;
    bool control2;
  };
  auto sessionsOf = [&](const wchar_t* id) {
    std::vector<Seen> seen;
    korvane::audio::Held<IMMDevice> device = world.device(id);
    korvane::audio::Held<IAudioSessionManager2> manager;
    EXPECT_EQ(device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.outVoid()),
              S_OK);
    korvane::audio::Held<IAudioSessionEnumerator> sessions;
    EXPECT_EQ(manager->GetSessionEnumerator(sessions.out()), S_OK);
    int count = 0;
    sessions->GetCount(&count);
    for (int i = 0; i < count; ++i) {
      korvane::audio::Held<IAudioSessionControl> control;
      EXPECT_EQ(sessions->GetSession(i, control.out()), S_OK);
      // Starts from values that show when a query did not answer; the state and the id are then
      // filled in where they can be had.
      Seen s{0, AudioSessionStateExpired, false};
      control->GetState(&s.state);
      korvane::audio::Held<IAudioSessionControl2> control2;
      s.control2 =
          SUCCEEDED(control->QueryInterface(IID_IAudioSessionControl2, control2.outVoid()));
      if (s.control2) control2->GetProcessId(&s.pid);
      seen.push_back(s);
    }
    return seen;
  };
  const std::vector<Seen> spk = sessionsOf(L"spk");
  // The sessions come in the order of the world's description, and the checks by index rely on
  // that.
  ASSERT_EQ(spk.size(), 2u);
  EXPECT_EQ(spk[0].pid, 100u);
  EXPECT_EQ(spk[1].pid, 200u);
  EXPECT_EQ(spk[1].state, AudioSessionStateActive);
  const std::vector<Seen> hp = sessionsOf(L"hp");
  ASSERT_EQ(hp.size(), 3u);
  EXPECT_EQ(hp[0].pid, 101u);
  EXPECT_FALSE(hp[1].control2);
  EXPECT_EQ(hp[1].state, AudioSessionStateExpired);
  // The ended process still has its session on the endpoint, although listProcesses below leaves
  // the process out. A session's id therefore need not be found in the process list.
  EXPECT_EQ(hp[2].pid, 300u);
  EXPECT_EQ(hp[2].state, AudioSessionStateInactive);

  std::vector<korvane::audio::AudioProcess> list;
  ASSERT_TRUE(world.backend->listProcesses(list));
  ASSERT_EQ(list.size(), 3u);  // the ended process is not listed
  EXPECT_EQ(list[1].pid, 101u);
  EXPECT_EQ(list[1].parentPid, 100u);
  EXPECT_EQ(list[1].imagePath, L"C:\\Games\\helper.exe");
}

TEST(SimEvents, TimedChangesNotifyAndScriptedFaultsAnswerTheirCodes) {
  World world(R"json({"devices": [
      {"id": "spk", "flow": "render", "name": "Speakers", "default": true},
      {"id": "hp", "flow": "render", "name": "Headphones"}],
      "events": [
        {"at": 0.05, "type": "default", "device": "hp", "role": "console"},
        {"at": 0.05, "type": "fail", "device": "hp", "call": "GetCurrentPadding", "code": "0x8889000A", "count": 1}]})json");
  NotificationWatcher watcher;
  // The watcher lives on the stack, so it is unregistered at the end of the test, before it is
  // destroyed.
  ASSERT_EQ(world.enumerator->RegisterEndpointNotificationCallback(&watcher), S_OK);
  korvane::audio::Held<IMMDevice> hp = world.device(L"hp");
  Stream s;
  openShared(hp.get(), 0, s);
  ASSERT_EQ(s.client->Start(), S_OK);
  // Waits for the timed changes, however late this thread runs.
  auto consoleDefault = [&] {
    korvane::audio::Held<IMMDevice> console;
    EXPECT_EQ(world.enumerator->GetDefaultAudioEndpoint(eRender, eConsole, console.out()), S_OK);
    LPWSTR id = nullptr;
    if (console) console->GetId(&id);
    std::wstring text = id ? id : L"";
    CoTaskMemFree(id);
    return text;
  };
  const auto giveUp = Steady::now() + std::chrono::seconds(30);
  while (consoleDefault() != L"hp" && Steady::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(consoleDefault(), L"hp");
  LPWSTR id = nullptr;
  korvane::audio::Held<IMMDevice> multimedia;
  ASSERT_EQ(world.enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, multimedia.out()),
            S_OK);
  multimedia->GetId(&id);
  // The event names the console role alone, so the multimedia role must still be with the
  // speakers.
  EXPECT_STREQ(id, L"spk");
  CoTaskMemFree(id);
  UINT32 queued = 0;
  // The fault has a count of 1: it answers this call and is used up by the next. No earlier line
  // may ask for the padding, since that would consume it. It is due at the same time as the change
  // of default that was just waited for.
  EXPECT_EQ(s.client->GetCurrentPadding(&queued), static_cast<HRESULT>(0x8889000Au));
  EXPECT_EQ(s.client->GetCurrentPadding(&queued), S_OK);
  // Unplugged (applied now rather than at a time, which a late thread could pass before the
  // checks above): the stream is lost and the console role goes back to the other device.
  korvane::audio::SimEvent unplug;
  unplug.kind = korvane::audio::SimEvent::Unplug;
  unplug.device = "hp";
  std::string error;
  ASSERT_TRUE(korvane::audio::applySimEvent(*world.backend, unplug, error)) << error;
  EXPECT_TRUE(watcher.waitForLoss(L"hp", std::chrono::seconds(2)));
  EXPECT_EQ(s.client->GetCurrentPadding(&queued), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(consoleDefault(), L"spk");
  // Plugged in again: active, but the old stream stays lost.
  korvane::audio::SimEvent plug;
  plug.kind = korvane::audio::SimEvent::Plug;
  plug.device = "hp";
  ASSERT_TRUE(korvane::audio::applySimEvent(*world.backend, plug, error));
  DWORD state = 0;
  // This is the device object obtained before the unplugging; it reports the new state without
  // being fetched again.
  hp->GetState(&state);
  EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
  EXPECT_EQ(s.client->GetCurrentPadding(&queued), AUDCLNT_E_DEVICE_INVALIDATED);
  plug.device = "nothing";
  // An event for an unknown device is refused with a message that names the id.
  EXPECT_FALSE(korvane::audio::applySimEvent(*world.backend, plug, error));
  EXPECT_EQ(error, "no device has the id \"nothing\"");
  ASSERT_EQ(world.enumerator->UnregisterEndpointNotificationCallback(&watcher), S_OK);
}

TEST(SimExclusive, FormatsPeriodsAndSharing) {
  World world(R"json({"devices": [
      {"id": "hp", "flow": "render", "name": "Headphones", "period": {"default": 10, "minimum": 2},
       "exclusive": ["pcm16", {"sample": "float32", "supported": "S_FALSE"}], "raw": true, "sysFx": 0,
       "fx": {"{fc52a749-4be9-4510-896e-966ba6525980},3": {"type": "REG_DWORD", "data": "01000000"}}}]})json");
  korvane::audio::Held<IMMDevice> hp = world.device(L"hp");
  korvane::audio::Held<IAudioClient> probe;
  ASSERT_EQ(hp->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, probe.outVoid()), S_OK);
  // 16 bits in 2 channels give 4 bytes a frame and 192000 bytes a second. 22 is the number of
  // bytes that the extensible form adds after the plain header, and channel mask 3 means front
  // left and front right.
  WAVEFORMATEXTENSIBLE pcm16{};
  pcm16.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 192000, 4, 16, 22};
  pcm16.Samples.wValidBitsPerSample = 16;
  pcm16.dwChannelMask = 3;
  pcm16.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  // Copied from the 16-bit format, so the fields that depend on the sample width have to follow: 8
  // bytes a frame and 384000 bytes a second.
  WAVEFORMATEXTENSIBLE float32 = pcm16;
  float32.Format.wBitsPerSample = 32;
  float32.Samples.wValidBitsPerSample = 32;
  float32.Format.nBlockAlign = 8;
  float32.Format.nAvgBytesPerSec = 384000;
  float32.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  WAVEFORMATEXTENSIBLE at44 = pcm16;
  at44.Format.nSamplesPerSec = 44100;
  EXPECT_EQ(probe->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &pcm16.Format, nullptr), S_OK);
  // The device's description scripts this answer. S_FALSE passes SUCCEEDED, so a caller has to
  // compare with S_OK to learn that a format is really supported.
  EXPECT_EQ(probe->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &float32.Format, nullptr),
            S_FALSE);
  EXPECT_EQ(probe->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &at44.Format, nullptr),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  WAVEFORMATEX* closest = nullptr;
  // In shared mode the device's own mix format is accepted and no suggestion is made. Another
  // format gets S_FALSE and an allocated suggestion, which the caller frees.
  EXPECT_EQ(probe->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &float32.Format, &closest), S_OK);
  EXPECT_EQ(closest, nullptr);
  EXPECT_EQ(probe->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &pcm16.Format, &closest), S_FALSE);
  ASSERT_NE(closest, nullptr);
  EXPECT_EQ(closest->wBitsPerSample, 32);
  CoTaskMemFree(closest);
  // The suggestion is not applied by itself: without the conversion flag, a shared stream in
  // another format is refused. These failed attempts leave the client uninitialized, so the same
  // one can still be opened below.
  EXPECT_EQ(probe->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &pcm16.Format, nullptr),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  // An event-driven exclusive stream needs a buffer as long as its period, and 2 ms against 1 ms
  // is refused. The next attempt makes them equal at 1 ms, which is below the device's minimum of
  // 2 ms.
  EXPECT_EQ(probe->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 20000,
                              10000, &pcm16.Format, nullptr),
            AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL);
  EXPECT_EQ(probe->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 10000,
                              10000, &pcm16.Format, nullptr),
            AUDCLNT_E_INVALID_DEVICE_PERIOD);

  // This is another interface of the same client, not a second one, so properties set here apply
  // to `probe` and are locked once `probe` is initialized.
  korvane::audio::Held<IAudioClient2> raw;
  ASSERT_EQ(probe->QueryInterface(IID_IAudioClient2, raw.outVoid()), S_OK);
  const AudioClientProperties properties{16, FALSE, AudioCategory_Media, AUDCLNT_STREAMOPTIONS_RAW};
  EXPECT_EQ(raw->SetClientProperties(&properties), S_OK);
  ASSERT_EQ(probe->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 20000,
                              20000, &pcm16.Format, nullptr),
            S_OK);
  EXPECT_EQ(raw->SetClientProperties(&properties), AUDCLNT_E_ALREADY_INITIALIZED);
  UINT32 frames = 0;
  ASSERT_EQ(probe->GetBufferSize(&frames), S_OK);
  // A 2 ms buffer at 48 kHz holds 0.002 x 48000 = 96 frames.
  EXPECT_EQ(frames, 96u);
  // The exclusive stream keeps everyone else off the device.
  korvane::audio::Held<IAudioClient> other;
  ASSERT_EQ(hp->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, other.outVoid()), S_OK);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(other->GetMixFormat(&mix), S_OK);
  // The device's own mix format is used, so the refusal can only come from the exclusive stream.
  // Activating a second client still works; it is opening a stream that fails.
  EXPECT_EQ(other->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, mix, nullptr),
            AUDCLNT_E_DEVICE_IN_USE);
  CoTaskMemFree(mix);

  // Effect properties and registry values the health checks read.
  korvane::audio::Held<IPropertyStore> store;
  ASSERT_EQ(hp->OpenPropertyStore(STGM_READ, store.out()), S_OK);
  PROPVARIANT value;
  ASSERT_EQ(store->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &value), S_OK);
  EXPECT_EQ(value.vt, VT_UI4);
  EXPECT_EQ(value.ulVal, 0u);
  PropVariantClear(&value);
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_TRUE(world.backend->readEndpointFxValue(L"hp", L"{fc52a749-4be9-4510-896e-966ba6525980},3",
                                                 type, data));
  EXPECT_EQ(type, REG_DWORD);
  // The hex text in the description becomes raw bytes in the order written, here a little-endian
  // DWORD of 1.
  EXPECT_EQ(data, (std::vector<BYTE>{1, 0, 0, 0}));
  EXPECT_FALSE(world.backend->readEndpointFxValue(L"hp", L"{other},1", type, data));
}

TEST(SimWorldFile, FaultsInTheFileAreNamed) {
  // `error` is the beginning of the expected message, so wording that follows it, such as the
  // parser's own detail, is left open.
  struct Case {
    const char* json;
    const char* error;
  };
  // The messages give the path to the faulty entry, counting from 0, as in devices[1].id for the
  // second device. The text "[1, 2" has five characters, so its fault is reported at column 6,
  // where the input ends. A default of true covers the console role too, so it clashes with a
  // second device that claims just that role.
  const Case cases[] = {
      {"[1, 2", "w.json: parse error at line 1, column 6"},
      {R"({"devices": {}})", "w.json: devices: expected a list"},
      {R"({"devices": [{"flow": "render"}]})", "w.json: devices[0]: a device needs \"name\""},
      {R"({"devices": [{"flow": "render", "name": "a", "format": {"sample": "pcm12"}}]})",
       "w.json: devices[0].format.sample: unknown sample kind \"pcm12\""},
      {R"({"devices": [{"flow": "render", "name": "a", "faults": [{"call": "Start", "code": "0xZZ"}]}]})",
       "w.json: devices[0].faults[0].code: \"0xZZ\" is not a result code"},
      {R"({"devices": [{"id": "x", "flow": "render", "name": "a"}, {"id": "x", "flow": "render", "name": "b"}]})",
       "w.json: devices[1].id: \"x\" is used twice"},
      {R"({"devices": [{"flow": "render", "name": "a", "default": true}, {"flow": "render", "name": "b", "default": ["console"]}]})",
       "w.json: devices: more than one active render device is the default for one role"},
      {R"({"devices": [{"flow": "render", "name": "a", "signal": {"type": "wav", "file": "missing.wav"}}]})",
       "w.json: devices[0].signal.file: cannot open WAV file \"missing.wav\""},
      {R"({"devices": [{"flow": "render", "name": "a", "driftPpm": "lots"}]})",
       "w.json: devices[0].driftPpm: expected a number"},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
       "w.json: nested deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    std::string error;
    // A fault yields no world at all rather than one with the bad entry left out, and the given
    // name opens the message.
    EXPECT_EQ(korvane::audio::openSimWorld(c.json, "w.json", error), nullptr) << c.json;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

}  // namespace
