// The pulse back end against a real sound server. These tests change the server (they load and
// unload devices), so they run only on the private server that scripts/with-sound-server starts
// (it sets KORVANE_SOUND_SERVER); elsewhere they are skipped.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_backend.h"
#include "platform/audio/com_holder.h"
#include "platform/tests/support/loopback_activation.h"
#include "platform/tests/support/shared_stream.h"
#include "platform/tests/support/sound_server_backend.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* serverKind() {
  const char* k = std::getenv("KORVANE_SOUND_SERVER");
  return k && *k ? k : nullptr;
}

#define REQUIRE_SERVER()                                                            \
  do {                                                                              \
    if (!serverKind())                                                              \
      GTEST_SKIP() << "needs the private sound server (scripts/with-sound-server)"; \
  } while (0)

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The graph's clock.max-quantum on PipeWire (0 when it cannot be read).
int maxQuantum() {
  const std::string out = capture("pw-metadata -n settings 0 clock.max-quantum 2>/dev/null");
  const std::size_t at = out.find("value:'");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string narrow(const wchar_t* w) {
  std::string s;
  for (; w && *w; ++w) s.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
  return s;
}

std::string friendlyName(IMMDevice* d) {
  korvane::audio::Held<IPropertyStore> store;
  if (FAILED(d->OpenPropertyStore(STGM_READ, store.out()))) return "?";
  PROPVARIANT v;
  PropVariantInit(&v);
  std::string name = "?";
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &v)) && v.vt == VT_LPWSTR)
    name = narrow(v.pwszVal);
  PropVariantClear(&v);
  return name;
}

std::string deviceId(IMMDevice* d) {
  LPWSTR id = nullptr;
  if (FAILED(d->GetId(&id))) return "";
  std::string s = narrow(id);
  CoTaskMemFree(id);
  return s;
}

struct PulseBackend : ::testing::Test {
  std::shared_ptr<korvane::audio::AudioBackend> backend;
  korvane::audio::Held<IMMDeviceEnumerator> enumerator;

  void SetUp() override {
    REQUIRE_SERVER();
    std::string error;
    backend = openSoundServerBackend(error);
    ASSERT_TRUE(backend) << error;
    ASSERT_EQ(backend->createDeviceEnumerator(enumerator.out()), S_OK);
  }

  // The active endpoint of a flow with this friendly name, or null.
  IMMDevice* find(EDataFlow flow, const std::string& name) {
    korvane::audio::Held<IMMDeviceCollection> list;
    if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, list.out())))
      return nullptr;
    UINT n = 0;
    list->GetCount(&n);
    for (UINT i = 0; i < n; ++i) {
      IMMDevice* d = nullptr;
      if (FAILED(list->Item(i, &d))) continue;
      if (friendlyName(d) == name) return d;
      d->Release();
    }
    return nullptr;
  }

  std::vector<std::string> names(EDataFlow flow) {
    std::vector<std::string> out;
    korvane::audio::Held<IMMDeviceCollection> list;
    EXPECT_EQ(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, list.out()), S_OK);
    UINT n = 0;
    list->GetCount(&n);
    for (UINT i = 0; i < n; ++i) {
      korvane::audio::Held<IMMDevice> d;
      if (SUCCEEDED(list->Item(i, d.out()))) out.push_back(friendlyName(d.get()));
    }
    return out;
  }
};

// Amplitude of one frequency in a mono signal (Goertzel).
double toneAmplitude(const std::vector<float>& x, double freq, double rate) {
  const double w = 2 * M_PI * freq / rate, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// Reads what a capture client delivers for the given time: the first channel of float frames.
struct CaptureResult {
  std::vector<float> left;
  std::vector<std::uint64_t> qpcs;
  std::vector<std::uint64_t> positions;
  std::vector<UINT32> sizes;
  std::vector<DWORD> flags;
  HRESULT failure = S_OK;
};

CaptureResult drain(IAudioCaptureClient* cc, HANDLE event, unsigned channels,
                    std::chrono::milliseconds span) {
  CaptureResult r;
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (event)
      WaitForSingleObject(event, 20);
    else
      std::this_thread::sleep_for(2ms);
    UINT32 next = 0;
    HRESULT hr;
    while ((hr = cc->GetNextPacketSize(&next)) == S_OK && next > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 pos = 0, qpc = 0;
      hr = cc->GetBuffer(&data, &frames, &flags, &pos, &qpc);
      if (hr != S_OK) break;
      const auto* f = reinterpret_cast<const float*>(data);
      for (UINT32 i = 0; i < frames; ++i)
        r.left.push_back((flags & AUDCLNT_BUFFERFLAGS_SILENT) ? 0.0f : f[i * channels]);
      r.qpcs.push_back((flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) ? 0 : qpc);
      r.positions.push_back(pos);
      r.sizes.push_back(frames);
      r.flags.push_back(flags);
      cc->ReleaseBuffer(frames);
    }
    if (FAILED(hr)) {
      r.failure = hr;
      return r;
    }
  }
  return r;
}

// Plays a sine through a render client, topping the buffer up on each event to `want` frames
// (the relay's render thread keeps a period and a quarter; a test that checks the sound keeps
// more, so that a busy machine does not cut holes into it).
struct Player {
  IAudioClient* client = nullptr;
  IAudioRenderClient* render = nullptr;
  HANDLE event = nullptr;
  unsigned channels = 2;
  double rate = 48000, freq = 1000, amp = 0.5;
  UINT32 period = 0, buffer = 0, want = 0;
  std::atomic<bool> stop{false};
  std::atomic<HRESULT> failure{S_OK};
  std::atomic<std::uint64_t> written{0};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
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
          for (unsigned c = 0; c < channels; ++c)
            f[i * channels + c] =
                static_cast<float>(amp * std::sin(2 * M_PI * freq * static_cast<double>(n) / rate));
        hr = render->ReleaseBuffer(frames, 0);
        if (FAILED(hr)) {
          failure = hr;
          return;
        }
        written = n;
      }
    });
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

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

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
  p.client = play.client.get();
  p.render = rc.get();
  p.event = play.event.get();
  p.period = static_cast<UINT32>(48000 * defPeriod / 10000000);
  ASSERT_EQ(play.client->GetBufferSize(&p.buffer), S_OK);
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

  // About 1.5 s arrived, the sine at its level, and nothing else.
  ASSERT_GT(r.left.size(), 48000u);
  std::vector<float> tail(r.left.end() - 24000, r.left.end());
  EXPECT_NEAR(toneAmplitude(tail, 1000, 48000), 0.5, 0.01);
  EXPECT_LT(toneAmplitude(tail, 1500, 48000), 0.01);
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
  p.client = play.client.get();
  p.render = rc.get();
  p.event = play.event.get();
  ASSERT_EQ(play.client->GetBufferSize(&p.buffer), S_OK);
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
    p.client = play.client.get();
    p.render = rc.get();
    p.event = play.event.get();
    p.period = static_cast<UINT32>(48000 * defPeriod / 10000000);
    ASSERT_EQ(play.client->GetBufferSize(&p.buffer), S_OK);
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

// A child process that plays a sine into a sink (pacat reading a generated file).
struct Game {
  pid_t pid = -1;
  // delay > 0: a shell that starts the player as its child that many seconds after the file
  // gate exists (at once without a gate).
  Game(const fs::path& file, const char* sink, double delay = 0, const fs::path& gate = {}) {
    std::string dev = std::string("--device=") + sink;
    std::string path = file.string();
    if (delay > 0) {
      const std::string wait =
          gate.empty() ? "" : "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done; ";
      std::string script = wait + "sleep " + std::to_string(delay) +
                           "; pacat --raw --format=float32le --rate=48000 "
                           "--channels=2 --latency-msec=20 " +
                           dev + " '" + path + "'; true";
      const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: stopped as a whole
      posix_spawnattr_setpgroup(&attr, 0);
      if (posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char* const*>(argv), environ) != 0)
        pid = -1;
      posix_spawnattr_destroy(&attr);
      group = pid > 0;
      return;
    }
    const char* argv[] = {"pacat",        "--raw",        "--format=float32le",
                          "--rate=48000", "--channels=2", "--latency-msec=20",
                          dev.c_str(),    path.c_str(),   nullptr};
    if (posix_spawnp(&pid, "pacat", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
      pid = -1;
  }
  bool group = false;
  ~Game() {
    if (pid > 0) {
      kill(group ? -pid : pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

fs::path writeSine(const fs::path& dir, const char* name, double freq, double amp, double seconds) {
  fs::path p = dir / name;
  std::ofstream f(p, std::ios::binary);
  auto n = static_cast<std::size_t>(48000 * seconds);
  std::vector<float> buf(2 * n);
  for (std::size_t i = 0; i < n; ++i)
    buf[2 * i] = buf[2 * i + 1] =
        static_cast<float>(amp * std::sin(2 * M_PI * freq * static_cast<double>(i) / 48000));
  f.write(reinterpret_cast<const char*>(buf.data()),
          static_cast<std::streamsize>(buf.size() * sizeof(float)));
  return p;
}

// Captures what one process tree plays (or everything but it) for a while; started runs once the
// capture has started.
std::vector<float> processCapture(DWORD pid, PROCESS_LOOPBACK_MODE mode,
                                  std::chrono::milliseconds span, HRESULT* failure,
                                  const std::function<void()>& started = {}) {
  LoopbackParams params(pid, mode);
  ActivationHandler handler;
  korvane::audio::Held<IActivateAudioInterfaceAsyncOperation> op;
  *failure = ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, IID_IAudioClient,
                                         params.get(), &handler, op.out());
  if (FAILED(*failure)) return {};
  op.reset();
  if (!handler.wait(std::chrono::seconds(5))) {
    *failure = E_ABORT;
    return {};
  }
  if (FAILED(handler.activateResult) || !handler.client) {
    *failure = FAILED(handler.activateResult) ? handler.activateResult : E_NOINTERFACE;
    return {};
  }
  korvane::audio::Held<IAudioClient> client;
  client.reset(handler.client);
  WAVEFORMATEX fmt{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
  *failure =
      client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                         AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                             AUDCLNT_STREAMFLAGS_LOOPBACK,
                         200000, 0, &fmt, nullptr);
  if (FAILED(*failure)) return {};
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  client->SetEventHandle(ev);
  korvane::audio::Held<IAudioCaptureClient> cc;
  client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(cc.out()));
  client->Start();
  if (started) started();
  CaptureResult r = drain(cc.get(), ev, 2, span);
  client->Stop();
  CloseHandle(ev);
  *failure = r.failure;
  return r.left;
}

TEST_F(PulseBackend, ProcessLoopbackHearsOnlyTheChosenProcessTree) {
  fs::path dir = fs::temp_directory_path() / ("korvane-pulse-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Game a(writeSine(dir, "a.raw", 1000, 0.4, 20), "cable_input");
  Game b(writeSine(dir, "b.raw", 1500, 0.3, 20), "cable_input");
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);

  // Both appear as sessions of "CABLE Input", playing.
  korvane::audio::Held<IMMDevice> cable;
  cable.reset(find(eRender, "CABLE Input"));
  ASSERT_TRUE(cable);
  auto sessionState = [&](DWORD pid) {
    korvane::audio::Held<IAudioSessionManager2> mgr;
    cable->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr,
                    reinterpret_cast<void**>(mgr.out()));
    korvane::audio::Held<IAudioSessionEnumerator> list;
    if (!mgr || FAILED(mgr->GetSessionEnumerator(list.out()))) return -1;
    int n = 0;
    list->GetCount(&n);
    for (int i = 0; i < n; ++i) {
      korvane::audio::Held<IAudioSessionControl> s;
      list->GetSession(i, s.out());
      korvane::audio::Held<IAudioSessionControl2> s2;
      DWORD p = 0;
      AudioSessionState st = AudioSessionStateExpired;
      if (FAILED(s->QueryInterface(IID_IAudioSessionControl2, reinterpret_cast<void**>(s2.out()))))
        continue;
      s2->GetProcessId(&p);
      s2->GetState(&st);
      if (p == pid) return static_cast<int>(st);
    }
    return -1;
  };
  ASSERT_TRUE(waitFor([&] {
    return sessionState(a.pid) == AudioSessionStateActive &&
           sessionState(b.pid) == AudioSessionStateActive;
  }));

  HRESULT hr = S_OK;
  auto onlyA = processCapture(static_cast<DWORD>(a.pid),
                              PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 1500ms, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_GT(onlyA.size(), 48000u);
  std::vector<float> tailA(onlyA.end() - 24000, onlyA.end());
  EXPECT_NEAR(toneAmplitude(tailA, 1000, 48000), 0.4, 0.02);
  EXPECT_LT(toneAmplitude(tailA, 1500, 48000), 0.005);

  auto allButA = processCapture(static_cast<DWORD>(a.pid),
                                PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE, 1500ms, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_GT(allButA.size(), 48000u);
  std::vector<float> tailB(allButA.end() - 24000, allButA.end());
  EXPECT_LT(toneAmplitude(tailB, 1000, 48000), 0.005);
  EXPECT_NEAR(toneAmplitude(tailB, 1500, 48000), 0.3, 0.02);

  // Two captures at once, one ending early: each hears only its own tree, and the one that goes
  // on keeps its sound whole after the other has gone (on PulseAudio they share a connection,
  // whose loop their threads take turns at running).
  {
    std::vector<float> shortA, longB;
    HRESULT hrA = S_OK, hrB = S_OK;
    std::thread first([&] {
      shortA = processCapture(static_cast<DWORD>(a.pid),
                              PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 800ms, &hrA);
    });
    longB = processCapture(static_cast<DWORD>(b.pid),
                           PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 2500ms, &hrB);
    first.join();
    ASSERT_EQ(hrA, S_OK);
    ASSERT_EQ(hrB, S_OK);
    ASSERT_GT(shortA.size(), 24000u);
    ASSERT_GT(longB.size(), 84000u);  // most of 2.5 s: it did not stop when the other ended
    std::vector<float> lastA(shortA.end() - 9600, shortA.end()),
        lastB(longB.end() - 48000, longB.end());
    EXPECT_NEAR(toneAmplitude(lastA, 1000, 48000), 0.4, 0.02);
    EXPECT_LT(toneAmplitude(lastA, 1500, 48000), 0.005);
    EXPECT_NEAR(toneAmplitude(lastB, 1500, 48000), 0.3, 0.02);  // whole: a hole lowers it
    EXPECT_LT(toneAmplitude(lastB, 1000, 48000), 0.005);
  }

  // Two captures that both hear one program (A's tree, and everything but B's): on PulseAudio they
  // record it with one stream. Whichever opened it first, each hears A whole, and the one that goes
  // on keeps hearing it whole after the other has gone.
  for (const bool shortFirst : {true, false}) {
    std::vector<float> shortA, longAllButB;
    HRESULT hrA = S_OK, hrB = S_OK;
    std::thread first([&] {
      if (!shortFirst) std::this_thread::sleep_for(300ms);
      shortA = processCapture(static_cast<DWORD>(a.pid),
                              PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 800ms, &hrA);
    });
    if (shortFirst) std::this_thread::sleep_for(300ms);
    longAllButB = processCapture(static_cast<DWORD>(b.pid),
                                 PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE, 2500ms, &hrB);
    first.join();
    ASSERT_EQ(hrA, S_OK) << "short first " << shortFirst;
    ASSERT_EQ(hrB, S_OK) << "short first " << shortFirst;
    ASSERT_GT(shortA.size(), 24000u) << "short first " << shortFirst;
    ASSERT_GT(longAllButB.size(), 84000u) << "short first " << shortFirst;
    std::vector<float> lastA(shortA.end() - 9600, shortA.end()),
        lastB(longAllButB.end() - 48000, longAllButB.end());
    EXPECT_NEAR(toneAmplitude(lastA, 1000, 48000), 0.4, 0.02) << "short first " << shortFirst;
    EXPECT_LT(toneAmplitude(lastA, 1500, 48000), 0.005) << "short first " << shortFirst;
    EXPECT_NEAR(toneAmplitude(lastB, 1000, 48000), 0.4, 0.02) << "short first " << shortFirst;
    EXPECT_LT(toneAmplitude(lastB, 1500, 48000), 0.005) << "short first " << shortFirst;
  }

  // A quantum that PipeWire's pulse server sends at once (several periods) is heard whole. Never
  // one above the graph's clock.max-quantum: forced beyond it and reset, PipeWire's remap source
  // (CABLE Output) delivers nothing from then on, and the later tests on this server hear nothing.
  for (int quantum : {1024, 2048}) {
    if (std::string_view(serverKind()) != "pipewire") break;
    if (const int most = maxQuantum(); most > 0 && quantum > most) {
      std::printf("quantum %d left out: above the server's clock.max-quantum %d\n", quantum, most);
      continue;
    }
    run("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(quantum));
    auto big = processCapture(static_cast<DWORD>(a.pid),
                              PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 1500ms, &hr);
    run("pw-metadata -n settings 0 clock.force-quantum 0");
    EXPECT_EQ(hr, S_OK) << "quantum " << quantum;
    std::vector<float> tail(big.end() - std::min<std::ptrdiff_t>(big.size(), 24000), big.end());
    EXPECT_NEAR(toneAmplitude(tail, 1000, 48000), 0.4, 0.02) << "quantum " << quantum;
  }

  // A process tree: the player is a child of the captured shell and starts playing only after the
  // capture began (0.4 s after, however long the capture took to start); the capture follows it.
  {
    const fs::path gate = dir / "capturing";
    Game parent(writeSine(dir, "c.raw", 700, 0.25, 20), "cable_input", 0.4, gate);
    ASSERT_GT(parent.pid, 0);
    auto tree = processCapture(static_cast<DWORD>(parent.pid),
                               PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 1800ms, &hr,
                               [&] { std::ofstream{gate}; });
    ASSERT_EQ(hr, S_OK);
    ASSERT_GT(tree.size(), 48000u);
    std::vector<float> first(tree.begin(), tree.begin() + 9600),
        tail(tree.end() - 24000, tree.end());
    EXPECT_LT(toneAmplitude(first, 700, 48000), 0.005);  // not yet playing
    EXPECT_NEAR(toneAmplitude(tail, 700, 48000), 0.25, 0.02);
    EXPECT_LT(toneAmplitude(tail, 1000, 48000), 0.005);
    EXPECT_LT(toneAmplitude(tail, 1500, 48000), 0.005);
  }

  // The captured process ending is not a capture failure: the capture goes on, silent.
  std::atomic<bool> ended{false};
  const auto captured = static_cast<DWORD>(a.pid);  // read before the stopper changes it
  std::thread stopper([&] {
    std::this_thread::sleep_for(600ms);
    kill(a.pid, SIGTERM);
    waitpid(a.pid, nullptr, 0);
    a.pid = -1;
    ended = true;
  });
  auto afterEnd =
      processCapture(captured, PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 1500ms, &hr);
  stopper.join();
  EXPECT_EQ(hr, S_OK);
  ASSERT_GT(afterEnd.size(), 48000u);
  std::vector<float> last(afterEnd.end() - 9600, afterEnd.end());
  EXPECT_LT(toneAmplitude(last, 1000, 48000), 0.005);
  fs::remove_all(dir);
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
