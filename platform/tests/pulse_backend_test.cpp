// The pulse back end against a real sound server. These tests change the server (they load and
// unload devices), so they run only on the private server that scripts/with-sound-server starts
// (it sets KORVANE_SOUND_SERVER); elsewhere they are skipped.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/com_holder.h"
#include "platform/base/realtime_thread.h"
#include "platform/tests/support/pulse_backend_fixture.h"
#include "platform/tests/support/shared_stream.h"

namespace {

using namespace std::chrono_literals;

// Plays a sine through a render client, topping the buffer up on each event to `want` frames
// (the relay's render thread keeps a period and a quarter; a test that checks the sound keeps
// more, so that a busy machine does not cut holes into it).
struct Player {
  IAudioClient* client = nullptr;
  IAudioRenderClient* render = nullptr;
  HANDLE event = nullptr;
  unsigned channels = 2;
  double rate = 48000, freq = 1000, amp = 0.5;
  double rightFreq = 0;  // the second channel's tone; 0: freq
  UINT32 period = 0, buffer = 0, want = 0;
  std::atomic<bool> stop{false};
  std::atomic<HRESULT> failure{S_OK};
  std::atomic<std::uint64_t> written{0};
  std::thread thread;

  // Plays into the stream's render client, on its event, within its buffer.
  HRESULT attach(SharedStream& s, IAudioRenderClient* rc) {
    client = s.client.get();
    render = rc;
    event = s.event.get();
    return client->GetBufferSize(&buffer);
  }

  // The thread asks for the real-time scheduling that the relay's audio threads have: at normal
  // priority, a loaded machine leaves it waiting longer than the few milliseconds a render
  // buffer holds, and the holes it leaves shift the sine's phase in what the capture hears.
  void start() {
    thread = std::thread([this] {
      std::uint32_t task = 0;
      MmThreadRegistration* realtime = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task);
      play();
      if (realtime) AvRevertMmThreadCharacteristics(realtime);
    });
  }
  void play() {
    std::uint64_t n = 0;
    while (!stop) {
      WaitForSingleObject(event, 200);
      UINT32 queued = 0;
      HRESULT hr = client->GetCurrentPadding(&queued);
      if (FAILED(hr)) {
        failure = hr;
        return;
      }
      if (queued >= want) continue;
      UINT32 frames = std::min(buffer - queued, want - queued);
      BYTE* data = nullptr;
      hr = render->GetBuffer(frames, &data);
      if (FAILED(hr)) {
        failure = hr;
        return;
      }
      auto* f = reinterpret_cast<float*>(data);
      for (UINT32 i = 0; i < frames; ++i, ++n)
        for (unsigned c = 0; c < channels; ++c) {
          const double hz = c == 1 && rightFreq > 0 ? rightFreq : freq;
          f[i * channels + c] =
              static_cast<float>(amp * std::sin(2 * M_PI * hz * static_cast<double>(n) / rate));
        }
      hr = render->ReleaseBuffer(frames, 0);
      if (FAILED(hr)) {
        failure = hr;
        return;
      }
      written = n;
    }
  }
  void join() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~Player() { join(); }
};

// A shared-mode stream on an endpoint in its mix format.
using Stream = SharedStream;

TEST_F(PulseBackend, ListsSinksAsRenderAndSourcesWithoutMonitorsAsCapture) {
  auto render = names(eRender);
  auto capture = names(eCapture);
  for (const char* n : {"CABLE Input", "Headphones", "Speakers"})
    EXPECT_NE(std::find(render.begin(), render.end(), n), render.end()) << n;
  EXPECT_NE(std::find(capture.begin(), capture.end(), "CABLE Output"), capture.end());
  for (auto& n : capture) EXPECT_EQ(n.find("Monitor of"), std::string::npos) << n;

  // Ids are stable: the id finds the same endpoint again.
  korvane::audio::Held<IMMDevice> hp;
  hp.reset(find(eRender, "Headphones"));
  ASSERT_TRUE(hp);
  std::string id = deviceId(hp.get());
  EXPECT_EQ(id, "sink:headphones");
  korvane::audio::Held<IMMDevice> again;
  ASSERT_EQ(enumerator->GetDevice(wide(id).c_str(), again.out()), S_OK);
  EXPECT_EQ(friendlyName(again.get()), "Headphones");
  korvane::audio::Held<IMMDevice> none;
  EXPECT_EQ(enumerator->GetDevice(L"sink:no_such_sink", none.out()), E_NOTFOUND);

  // Defaults, the same for every role.
  for (ERole role : {eConsole, eMultimedia, eCommunications}) {
    korvane::audio::Held<IMMDevice> def;
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, role, def.out()), S_OK);
    EXPECT_EQ(friendlyName(def.get()), "Speakers");
  }
  korvane::audio::Held<IMMDevice> defIn;
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, defIn.out()), S_OK);
  EXPECT_EQ(friendlyName(defIn.get()), "CABLE Output");

  // The mix format is the sink's: 48 kHz stereo float with the front pair in the mask.
  korvane::audio::Held<IAudioClient> client;
  ASSERT_EQ(
      hp->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client.out())),
      S_OK);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
  ASSERT_EQ(mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
  EXPECT_EQ(mix->nSamplesPerSec, 48000u);
  EXPECT_EQ(mix->nChannels, 2);
  EXPECT_EQ(mix->wBitsPerSample, 32);
  EXPECT_TRUE(x->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  EXPECT_EQ(x->dwChannelMask, 3u);

  // No exclusive mode and no RAW mode: refused with the codes that lead to the shared path.
  EXPECT_NE(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, mix, nullptr), S_OK);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                               30000, 30000, mix, nullptr),
            AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);
  void* raw = nullptr;
  EXPECT_EQ(client->QueryInterface(IID_IAudioClient2, &raw), E_NOINTERFACE);
  EXPECT_EQ(hp->Activate(IID_IAudioClient2, CLSCTX_ALL, nullptr, &raw), E_NOINTERFACE);
  // Loopback is for render endpoints only.
  korvane::audio::Held<IMMDevice> cable;
  cable.reset(find(eCapture, "CABLE Output"));
  ASSERT_TRUE(cable);
  korvane::audio::Held<IAudioClient> capClient;
  ASSERT_EQ(cable->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                            reinterpret_cast<void**>(capClient.out())),
            S_OK);
  WAVEFORMATEX* capMix = nullptr;
  ASSERT_EQ(capClient->GetMixFormat(&capMix), S_OK);
  EXPECT_EQ(capClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 200000, 0,
                                  capMix, nullptr),
            AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  CoTaskMemFree(capMix);
  CoTaskMemFree(mix);
}

TEST_F(PulseBackend, VolumeAndMuteRoundTrip) {
  korvane::audio::Held<IMMDevice> hp;
  hp.reset(find(eRender, "Headphones"));
  ASSERT_TRUE(hp);
  korvane::audio::Held<IAudioEndpointVolume> vol;
  ASSERT_EQ(hp->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                         reinterpret_cast<void**>(vol.out())),
            S_OK);
  float before = -1;
  ASSERT_EQ(vol->GetMasterVolumeLevelScalar(&before), S_OK);
  for (float level : {0.5f, 0.25f, 1.0f}) {
    ASSERT_EQ(vol->SetMasterVolumeLevelScalar(level, nullptr), S_OK);
    float got = -1;
    ASSERT_EQ(vol->GetMasterVolumeLevelScalar(&got), S_OK);
    EXPECT_NEAR(got, level, 1e-4);
  }
  // pactl sees the same: 50 % after setting 0.5.
  ASSERT_EQ(vol->SetMasterVolumeLevelScalar(0.5f, nullptr), S_OK);
  EXPECT_NE(capture("pactl get-sink-volume headphones").find("50%"), std::string::npos);
  EXPECT_EQ(vol->SetMasterVolumeLevelScalar(1.5f, nullptr), E_INVALIDARG);
  EXPECT_EQ(vol->SetMasterVolumeLevelScalar(std::nanf(""), nullptr), E_INVALIDARG);

  BOOL muted = TRUE;
  ASSERT_EQ(vol->SetMute(TRUE, nullptr), S_OK);
  ASSERT_EQ(vol->GetMute(&muted), S_OK);
  EXPECT_EQ(muted, TRUE);
  ASSERT_EQ(vol->SetMute(FALSE, nullptr), S_OK);
  ASSERT_EQ(vol->GetMute(&muted), S_OK);
  EXPECT_EQ(muted, FALSE);
  vol->SetMasterVolumeLevelScalar(before, nullptr);
}

// Counts notifications by kind.
struct Watcher final : IMMNotificationClient {
  std::atomic<int> added{0}, removed{0}, state{0}, defaults{0};
  std::atomic<ULONG> refs{1};
  std::string lastAdded;
  HRESULT QueryInterface(REFIID, void** o) override {
    *o = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT OnDeviceStateChanged(LPCWSTR, DWORD) override {
    ++state;
    return S_OK;
  }
  HRESULT OnDeviceAdded(LPCWSTR id) override {
    lastAdded = narrow(id);
    ++added;
    return S_OK;
  }
  HRESULT OnDeviceRemoved(LPCWSTR) override {
    ++removed;
    return S_OK;
  }
  HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override {
    ++defaults;
    return S_OK;
  }
  HRESULT OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
  int total() const { return added + removed + state + defaults; }
};

TEST_F(PulseBackend, NotifiesDeviceChangesButNotVolumeOrStreams) {
  Watcher w;
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&w), S_OK);
  std::string module = capture(
      "pactl load-module module-null-sink sink_name=notify_probe format=float32le rate=48000 channels=2 "
      "\"sink_properties='device.description=\\\"Notify Probe\\\"'\"");
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(waitFor([&] { return w.added >= 1; }));
  EXPECT_EQ(w.lastAdded, "sink:notify_probe");
  std::this_thread::sleep_for(200ms);
  int settled = w.total();

  // Volume, mute and a stream starting and ending on the sink are not device changes.
  run("pactl set-sink-volume notify_probe 40%");
  run("pactl set-sink-mute notify_probe 1");
  run("timeout 0.5 pacat --raw --device=notify_probe /dev/zero");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.total(), settled);

  run("pactl set-default-sink notify_probe");
  EXPECT_TRUE(waitFor([&] { return w.defaults >= 3; }));  // once per role
  run("pactl set-default-sink speakers");
  int before = w.removed;
  run("pactl unload-module " + module);
  EXPECT_TRUE(waitFor([&] { return w.removed > before; }));
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&w), S_OK);
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&w), E_NOTFOUND);
  EXPECT_EQ(w.refs.load(), 1u);
}

TEST_F(PulseBackend, RenderAndCaptureThroughTheVirtualCable) {
  korvane::audio::Held<IMMDevice> in, out;
  in.reset(find(eRender, "CABLE Input"));
  out.reset(find(eCapture, "CABLE Output"));
  ASSERT_TRUE(in && out);
  Stream play, rec;
  ASSERT_EQ(play.open(in.get(), 0), S_OK);
  ASSERT_EQ(rec.open(out.get(), 0), S_OK);
  REFERENCE_TIME defPeriod = 0, minPeriod = 0;
  ASSERT_EQ(play.client->GetDevicePeriod(&defPeriod, &minPeriod), S_OK);
  korvane::audio::Held<IAudioRenderClient> rc;
  korvane::audio::Held<IAudioCaptureClient> cc;
  korvane::audio::Held<IAudioClock> clock;
  ASSERT_EQ(play.client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.out())),
            S_OK);
  ASSERT_EQ(play.client->GetService(IID_IAudioClock, reinterpret_cast<void**>(clock.out())), S_OK);
  ASSERT_EQ(rec.client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(cc.out())),
            S_OK);
  void* wrong = nullptr;
  EXPECT_EQ(play.client->GetService(IID_IAudioCaptureClient, &wrong),
            AUDCLNT_E_WRONG_ENDPOINT_TYPE);

  Player p;
  ASSERT_EQ(p.attach(play, rc.get()), S_OK);
  p.period = static_cast<UINT32>(48000 * defPeriod / 10000000);
  // Each channel its own tone: a channel lost, swapped or mixed into the other shows.
  p.channels = play.mix->nChannels;
  p.rightFreq = 1500;
  // The buffer holds the period and a quarter that the render side keeps queued.
  EXPECT_GE(p.buffer, p.period + p.period / 4);
  p.want = p.buffer - p.period / 2;
  BYTE* data = nullptr;
  EXPECT_EQ(rc->GetBuffer(p.buffer + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  // A period of silence first, as the render thread does; then playback starts.
  ASSERT_EQ(rc->GetBuffer(p.period, &data), S_OK);
  ASSERT_EQ(rc->ReleaseBuffer(p.period, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  ASSERT_EQ(play.client->Start(), S_OK);
  EXPECT_EQ(play.client->Start(), AUDCLNT_E_NOT_STOPPED);
  p.start();
  ASSERT_EQ(rec.client->Start(), S_OK);

  CaptureResult r = drain(cc.get(), rec.event.get(), rec.mix->nChannels, 1500ms);
  UINT64 freq = 0, pos = 0, qpc = 0;
  ASSERT_EQ(clock->GetFrequency(&freq), S_OK);
  ASSERT_EQ(clock->GetPosition(&pos, &qpc), S_OK);
  p.join();
  ASSERT_EQ(r.failure, S_OK);
  EXPECT_EQ(p.failure.load(), S_OK);

  // About 1.5 s arrived, each channel's sine at its level on that channel, and nothing else.
  ASSERT_GT(r.left.size(), 48000u);
  ASSERT_EQ(r.right.size(), r.left.size());
  std::vector<float> tail(r.left.end() - 24000, r.left.end());
  EXPECT_NEAR(steadyToneAmplitude(tail, 1000, 48000), 0.5, 0.01);
  EXPECT_LT(steadyToneAmplitude(tail, 1500, 48000), 0.01);
  std::vector<float> rightTail(r.right.end() - 24000, r.right.end());
  EXPECT_NEAR(steadyToneAmplitude(rightTail, 1500, 48000), 0.5, 0.01);
  EXPECT_LT(steadyToneAmplitude(rightTail, 1000, 48000), 0.01);
  // Packets carry consecutive device positions (a jump only where frames were lost, flagged as a
  // discontinuity) and rising times that match their spacing.
  for (std::size_t i = 1; i < r.positions.size(); ++i) {
    if (!(r.flags[i] & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY)) {
      ASSERT_EQ(r.positions[i], r.positions[i - 1] + r.sizes[i - 1]) << "packet " << i;
    }
  }
  std::uint64_t firstQpc = 0, lastQpc = 0, firstPos = 0, lastPos = 0;
  for (std::size_t i = 0; i < r.qpcs.size(); ++i) {
    if (!r.qpcs[i]) continue;
    if (!firstQpc) {
      firstQpc = r.qpcs[i];
      firstPos = r.positions[i];
    }
    lastQpc = r.qpcs[i];
    lastPos = r.positions[i];
  }
  ASSERT_GT(lastQpc, firstQpc);
  double byStamps = static_cast<double>(lastQpc - firstQpc) / 1e7;
  double byFrames = static_cast<double>(lastPos - firstPos) / 48000.0;
  EXPECT_NEAR(byStamps, byFrames, 0.03);
  // Stamps are on the performance counter's scale: the last packet's is within 200 ms of now (a
  // monitor's frames are stamped with the time the sink presents them, which can be ahead).
  std::int64_t age = korvane::audio::performanceCounterNow() - static_cast<std::int64_t>(lastQpc);
  EXPECT_LT(std::abs(age), 2000000);
  // The render clock runs at the stream's pace: its position trails what was written by less
  // than the buffer and the sink.
  EXPECT_EQ(freq, 1000000u);
  double writtenSec = static_cast<double>(p.written.load() + p.period) / 48000.0;
  double playedSec = static_cast<double>(pos) / static_cast<double>(freq);
  EXPECT_GT(playedSec, 1.0);
  EXPECT_LT(writtenSec - playedSec, 0.1);
  EXPECT_GE(writtenSec - playedSec, -0.001);
}

// The pulse back end's event-driven capture stream leaves what the server sends in the library
// until its consumer asks for packets. On PulseAudio (whose server hands the frames over in
// shared memory; PipeWire's pulse server sends a client that does not read a little only) a
// consumer that looks only every 40 ms, without waiting on the event, finds what came meanwhile
// in the padding and gets every frame of it, in order and at its level, though the first look
// comes after more than its queue holds.
TEST_F(PulseBackend, CaptureLookedAtLateWithoutItsEventGetsEveryFrame) {
  if (soundServerBackendName() != "pulse" || std::string(serverKind()) != "pulseaudio")
    GTEST_SKIP() << "the pulse back end's capture on PulseAudio";
  korvane::audio::Held<IMMDevice> in, out;
  in.reset(find(eRender, "CABLE Input"));
  out.reset(find(eCapture, "CABLE Output"));
  ASSERT_TRUE(in && out);
  Stream play, rec;
  ASSERT_EQ(play.open(in.get(), 0), S_OK);
  ASSERT_EQ(rec.open(out.get(), 0), S_OK);
  korvane::audio::Held<IAudioRenderClient> rc;
  korvane::audio::Held<IAudioCaptureClient> cc;
  ASSERT_EQ(play.client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.out())),
            S_OK);
  ASSERT_EQ(rec.client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(cc.out())),
            S_OK);
  Player p;
  ASSERT_EQ(p.attach(play, rc.get()), S_OK);
  p.want = p.buffer * 3 / 4;
  ASSERT_EQ(play.client->Start(), S_OK);
  p.start();
  ASSERT_EQ(rec.client->Start(), S_OK);

  std::this_thread::sleep_for(300ms);
  UINT32 waiting = 0;
  ASSERT_EQ(rec.client->GetCurrentPadding(&waiting), S_OK);
  EXPECT_GT(waiting, 4800u);  // most of the 300 ms
  CaptureResult r = drain(cc.get(), nullptr, rec.mix->nChannels, 1000ms, 40ms);
  p.join();
  ASSERT_EQ(r.failure, S_OK);
  EXPECT_EQ(p.failure.load(), S_OK);

  std::uint64_t frames = 0;
  for (std::size_t i = 0; i < r.sizes.size(); ++i) {
    frames += r.sizes[i];
    EXPECT_FALSE(r.flags[i] & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) << "packet " << i;
    if (i > 0) {
      ASSERT_EQ(r.positions[i], r.positions[i - 1] + r.sizes[i - 1]) << "packet " << i;
    }
  }
  EXPECT_GT(frames, 48000u);  // the 300 ms before and the second of the drain, less the start
  ASSERT_GT(r.left.size(), 24000u);
  std::vector<float> tail(r.left.end() - 24000, r.left.end());
  EXPECT_NEAR(steadyToneAmplitude(tail, 1000, 48000), 0.5, 0.01);
}

// The audio thread runs its stream's loop while it waits on the event: another thread's Stop
// must not hang on it, and after Start the events (and so the writes) come again.
TEST_F(PulseBackend, StopFromAnotherThreadWhileTheAudioThreadWaitsThenStartAgain) {
  korvane::audio::Held<IMMDevice> in;
  in.reset(find(eRender, "CABLE Input"));
  ASSERT_TRUE(in);
  Stream play;
  ASSERT_EQ(play.open(in.get(), 0), S_OK);
  korvane::audio::Held<IAudioRenderClient> rc;
  ASSERT_EQ(play.client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.out())),
            S_OK);
  Player p;
  ASSERT_EQ(p.attach(play, rc.get()), S_OK);
  p.want = p.buffer;
  ASSERT_EQ(play.client->Start(), S_OK);
  p.start();
  const auto grows = [&] {
    const std::uint64_t before = p.written.load();
    return waitFor([&] { return p.written.load() > before + 4800; });
  };
  ASSERT_TRUE(grows());
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(play.client->Stop(), S_OK);
    const std::uint64_t stopped = p.written.load();
    std::this_thread::sleep_for(100ms);
    // Stopped: at most the buffer's worth was written after the stop.
    EXPECT_LE(p.written.load(), stopped + p.buffer);
    ASSERT_EQ(play.client->Start(), S_OK);
    EXPECT_TRUE(grows()) << "round " << round;
  }
  p.join();
  EXPECT_EQ(p.failure.load(), S_OK);
}

// An output that asks for a 20 ms buffer gets it and can keep 15 ms queued, even while another
// client (here a loopback capture in the device period) holds the sink's latency at a few
// milliseconds: the server must not fit the buffer to that latency and leave about half of it.
TEST_F(PulseBackend, OutputKeepsTheBufferItAskedForBesideALowLatencyClient) {
  const char* server = std::getenv("KORVANE_SOUND_SERVER");
  if (server && std::string(server) == "pipewire") GTEST_SKIP() << "PipeWire works in its quantum";
  korvane::audio::Held<IMMDevice> out;
  out.reset(find(eRender, "Headphones"));
  ASSERT_TRUE(out);
  Stream monitor, play;
  ASSERT_EQ(monitor.open(out.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, 0), S_OK);
  ASSERT_EQ(monitor.client->Start(), S_OK);
  ASSERT_EQ(play.open(out.get(), 0, 200000), S_OK);
  UINT32 buffer = 0;
  ASSERT_EQ(play.client->GetBufferSize(&buffer), S_OK);
  EXPECT_GE(buffer, 960u);
  korvane::audio::Held<IAudioRenderClient> rc;
  ASSERT_EQ(play.client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.out())),
            S_OK);
  BYTE* data = nullptr;
  ASSERT_EQ(rc->GetBuffer(720, &data), S_OK);
  ASSERT_EQ(rc->ReleaseBuffer(720, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  UINT32 queued = 0;
  ASSERT_EQ(play.client->GetCurrentPadding(&queued), S_OK);
  EXPECT_EQ(queued, 720u);
}

// An output opened while a capture of the same process runs (the relay's route; on PipeWire the
// output then plays in the capture's cycles, which trigger it) is started, played and stopped
// again and again while the capture goes on. The capture's cycles reach the output while the
// server is still starting it: they must wait for it (played there, they crashed the process now
// and then), and every start plays.
TEST_F(PulseBackend, RouteOutputStartedAndStoppedWhileItsCaptureRuns) {
  korvane::audio::Held<IMMDevice> in, out;
  in.reset(find(eCapture, "CABLE Output"));
  out.reset(find(eRender, "Headphones"));
  ASSERT_TRUE(in && out);
  Stream rec;
  ASSERT_EQ(rec.open(in.get(), 0), S_OK);
  korvane::audio::Held<IAudioCaptureClient> cc;
  ASSERT_EQ(rec.client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(cc.out())),
            S_OK);
  ASSERT_EQ(rec.client->Start(), S_OK);
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    while (!stop) drain(cc.get(), rec.event.get(), rec.mix->nChannels, 20ms);
  });
  for (int round = 0; round < 40; ++round) {
    Stream play;
    ASSERT_EQ(play.open(out.get(), 0), S_OK);
    korvane::audio::Held<IAudioRenderClient> rc;
    korvane::audio::Held<IAudioClock> clock;
    ASSERT_EQ(play.client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.out())),
              S_OK);
    ASSERT_EQ(play.client->GetService(IID_IAudioClock, reinterpret_cast<void**>(clock.out())),
              S_OK);
    REFERENCE_TIME defPeriod = 0, minPeriod = 0;
    ASSERT_EQ(play.client->GetDevicePeriod(&defPeriod, &minPeriod), S_OK);
    Player p;
    ASSERT_EQ(p.attach(play, rc.get()), S_OK);
    p.period = static_cast<UINT32>(48000 * defPeriod / 10000000);
    p.want = std::min(p.buffer, p.period + p.period / 4);
    BYTE* data = nullptr;
    ASSERT_EQ(rc->GetBuffer(p.period, &data), S_OK);
    ASSERT_EQ(rc->ReleaseBuffer(p.period, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    ASSERT_EQ(play.client->Start(), S_OK);
    p.start();
    UINT64 position = 0, qpc = 0;
    EXPECT_TRUE(waitFor([&] {
      return clock->GetPosition(&position, &qpc) == S_OK && position > 0 && p.written.load() > 0;
    })) << "round "
        << round << ": the output does not play";
    p.join();
    ASSERT_EQ(p.failure.load(), S_OK) << "round " << round;
    ASSERT_EQ(play.client->Stop(), S_OK);
  }
  stop = true;
  taker.join();
}

// A route as the relay runs it: its output opened after its capture and started first, and one
// thread that waits on the capture's event, takes the packets and writes the output (on PipeWire
// that thread then runs the streams' process callbacks itself while it waits). The route plays,
// another stream of the process plays beside it all along, a Stop from another thread while the
// route's thread waits returns, the route plays again after Start, and once the route's thread
// has ended without stopping anything, the other stream still plays and both stop.
TEST_F(PulseBackend, RouteThreadCarriesItsCyclesAndLeavesTheOtherStreamsRunning) {
  korvane::audio::Held<IMMDevice> in, out, side;
  in.reset(find(eCapture, "CABLE Output"));
  out.reset(find(eRender, "Headphones"));
  side.reset(find(eRender, "Speakers"));
  ASSERT_TRUE(in && out && side);
  // (The other stream is opened first: on PipeWire an output opened while a capture of the
  // process runs is a route's, played in the capture's cycles.)
  Stream other, rec, play;
  ASSERT_EQ(other.open(side.get(), 0), S_OK);
  ASSERT_EQ(rec.open(in.get(), 0), S_OK);
  ASSERT_EQ(play.open(out.get(), 0), S_OK);
  korvane::audio::Held<IAudioCaptureClient> cc;
  korvane::audio::Held<IAudioRenderClient> rc, orc;
  ASSERT_EQ(rec.client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(cc.out())),
            S_OK);
  ASSERT_EQ(play.client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.out())),
            S_OK);
  ASSERT_EQ(other.client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(orc.out())),
            S_OK);
  REFERENCE_TIME defPeriod = 0, minPeriod = 0;
  ASSERT_EQ(play.client->GetDevicePeriod(&defPeriod, &minPeriod), S_OK);
  const auto period = static_cast<UINT32>(48000 * defPeriod / 10000000);
  UINT32 buffer = 0;
  ASSERT_EQ(play.client->GetBufferSize(&buffer), S_OK);
  const UINT32 want = std::min(buffer, period + period / 4);

  Player o;
  o.client = other.client.get();
  o.render = orc.get();
  o.event = other.event.get();
  ASSERT_EQ(other.client->GetBufferSize(&o.buffer), S_OK);
  o.want = std::min(o.buffer, period + period / 4);
  ASSERT_EQ(other.client->Start(), S_OK);
  o.start();

  std::atomic<std::uint64_t> taken{0}, written{0};
  std::atomic<HRESULT> failure{S_OK};
  std::atomic<bool> end{false};
  ASSERT_EQ(play.client->Start(), S_OK);
  ASSERT_EQ(rec.client->Start(), S_OK);
  std::thread route([&] {
    while (!end) {
      WaitForSingleObject(rec.event.get(), 20);
      UINT32 next = 0;
      while (cc->GetNextPacketSize(&next) == S_OK && next > 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (cc->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK) break;
        cc->ReleaseBuffer(frames);
        taken += frames;
      }
      UINT32 queued = 0;
      if (HRESULT hr = play.client->GetCurrentPadding(&queued); FAILED(hr)) {
        failure = hr;
        return;
      }
      if (queued >= want) continue;
      BYTE* data = nullptr;
      if (HRESULT hr = rc->GetBuffer(want - queued, &data); FAILED(hr)) {
        failure = hr;
        return;
      }
      rc->ReleaseBuffer(want - queued, AUDCLNT_BUFFERFLAGS_SILENT);
      written += want - queued;
    }
  });
  const auto grows = [](const std::atomic<std::uint64_t>& n) {
    const std::uint64_t before = n.load();
    return waitFor([&] { return n.load() > before + 4800; });
  };
  EXPECT_TRUE(grows(taken) && grows(written)) << "the route does not run";
  EXPECT_TRUE(grows(o.written)) << "the other stream does not play beside the route";
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(rec.client->Stop(), S_OK);
    EXPECT_TRUE(grows(o.written)) << "round " << round << ": the capture stopped";
    ASSERT_EQ(rec.client->Start(), S_OK);
    EXPECT_TRUE(grows(taken)) << "round " << round << ": the capture started again";
  }
  end = true;
  route.join();
  EXPECT_EQ(failure.load(), S_OK);
  EXPECT_TRUE(grows(o.written)) << "the route's thread ended";
  EXPECT_EQ(rec.client->Stop(), S_OK);
  EXPECT_EQ(play.client->Stop(), S_OK);
  EXPECT_TRUE(grows(o.written)) << "the route stopped";
  o.join();
  EXPECT_EQ(o.failure.load(), S_OK);
}

TEST_F(PulseBackend, StreamsOnARemovedSinkAreLost) {
  std::string module = capture(
      "pactl load-module module-null-sink sink_name=unplug_probe format=float32le rate=48000 channels=2 "
      "\"sink_properties='device.description=\\\"Unplug Probe\\\"'\"");
  ASSERT_FALSE(module.empty());
  korvane::audio::Held<IMMDevice> dev;
  ASSERT_TRUE(waitFor([&] {
    dev.reset(find(eRender, "Unplug Probe"));
    return dev.get() != nullptr;
  }));
  Stream play, loop;
  ASSERT_EQ(play.open(dev.get(), 0), S_OK);
  ASSERT_EQ(loop.open(dev.get(), AUDCLNT_STREAMFLAGS_LOOPBACK), S_OK);
  korvane::audio::Held<IAudioRenderClient> rc;
  korvane::audio::Held<IAudioCaptureClient> cc;
  ASSERT_EQ(play.client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.out())),
            S_OK);
  ASSERT_EQ(loop.client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(cc.out())),
            S_OK);
  ASSERT_EQ(play.client->Start(), S_OK);
  ASSERT_EQ(loop.client->Start(), S_OK);
  UINT32 padding = 0;
  ASSERT_EQ(play.client->GetCurrentPadding(&padding), S_OK);

  run("pactl unload-module " + module);
  // Both streams are lost (PulseAudio fails them, PipeWire moves them): every call says so.
  EXPECT_TRUE(waitFor(
      [&] { return play.client->GetCurrentPadding(&padding) == AUDCLNT_E_DEVICE_INVALIDATED; }));
  UINT32 next = 0;
  EXPECT_TRUE(
      waitFor([&] { return cc->GetNextPacketSize(&next) == AUDCLNT_E_DEVICE_INVALIDATED; }));
  BYTE* data = nullptr;
  EXPECT_EQ(rc->GetBuffer(16, &data), AUDCLNT_E_DEVICE_INVALIDATED);
  DWORD flags = 0;
  UINT32 frames = 0;
  EXPECT_EQ(cc->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
  DWORD state = 0;
  ASSERT_EQ(dev->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_NOTPRESENT);
  void* again = nullptr;
  EXPECT_EQ(dev->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &again),
            AUDCLNT_E_DEVICE_INVALIDATED);
}

TEST_F(PulseBackend, ObjectsAreAllFreed) {
  {
    korvane::audio::Held<IMMDevice> hp;
    hp.reset(find(eRender, "Headphones"));
    ASSERT_TRUE(hp);
    Stream s;
    ASSERT_EQ(s.open(hp.get(), 0), S_OK);
    korvane::audio::Held<IAudioRenderClient> rc;
    ASSERT_EQ(s.client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(rc.out())),
              S_OK);
    ASSERT_EQ(s.client->Start(), S_OK);
    EXPECT_GT(backend->liveObjects(), 2);
  }
  enumerator.reset();
  EXPECT_EQ(backend->liveObjects(), 0);
}

}  // namespace