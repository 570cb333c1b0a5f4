#pragma once
// The audio layer's own test suite, written against the interface only, so that every back end
// runs it. A back end's test file describes how to open a world with one render and one capture
// endpoint and how to unplug an endpoint, and instantiates AudioLayer with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_backend.h"
#include "platform/audio/com_holder.h"
#include "platform/tests/support/notification_watcher.h"

struct AudioLayerWorld {
  std::string name;
  // Opens a world whose active endpoints include a render endpoint named renderName and a capture
  // endpoint named captureName that delivers sound.
  std::function<std::shared_ptr<korvane::audio::AudioBackend>(std::string& error)> open;
  std::wstring renderName;
  std::wstring captureName;
  // Takes the endpoint away (as if unplugged); false when the world cannot.
  std::function<bool(korvane::audio::AudioBackend& backend, const std::wstring& id)> unplug;
  // Largest error of positions against their stamps, in frames.
  double positionTolerance = 2;
  // When set and false, the world is not there (a sound server the tests need): skip.
  std::function<bool()> available;
};

inline std::ostream& operator<<(std::ostream& out, const AudioLayerWorld& world) {
  return out << world.name;
}

namespace audio_layer_suite {

using Steady = std::chrono::steady_clock;
using Watcher = NotificationWatcher;

class AudioLayer : public ::testing::TestWithParam<AudioLayerWorld> {
 protected:
  void SetUp() override {
    if (GetParam().available && !GetParam().available())
      GTEST_SKIP() << GetParam().name << " is not available";
    std::string error;
    backend = GetParam().open(error);
    ASSERT_TRUE(backend) << error;
    ASSERT_EQ(backend->createDeviceEnumerator(enumerator.out()), S_OK);
  }
  void TearDown() override {
    enumerator.reset();
    if (backend) {
      EXPECT_EQ(backend->liveObjects(), 0) << "objects of the audio layer were not freed";
    }
  }

  // The active endpoint of a flow with the given name, and its id.
  bool find(EDataFlow flow, const std::wstring& name, korvane::audio::Held<IMMDevice>& device,
            std::wstring& id) {
    korvane::audio::Held<IMMDeviceCollection> all;
    if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, all.out()))) return false;
    UINT count = 0;
    all->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
      korvane::audio::Held<IMMDevice> d;
      if (FAILED(all->Item(i, d.out()))) {
        continue;
      }
      korvane::audio::Held<IPropertyStore> store;
      if (FAILED(d->OpenPropertyStore(STGM_READ, store.out()))) continue;
      PROPVARIANT value;
      PropVariantInit(&value);
      store->GetValue(PKEY_Device_FriendlyName, &value);
      const bool match = value.vt == VT_LPWSTR && name == value.pwszVal;
      PropVariantClear(&value);
      if (!match) continue;
      LPWSTR text = nullptr;
      if (FAILED(d->GetId(&text))) return false;
      id = text;
      CoTaskMemFree(text);
      device = std::move(d);
      return true;
    }
    return false;
  }

  // An initialised, event-driven shared stream on the device's mix format, asking for a buffer of
  // `buffer` (100-ns units).
  void openShared(IMMDevice* device, DWORD flags, korvane::audio::Held<IAudioClient>& client,
                  WAVEFORMATEX*& mix, REFERENCE_TIME& period, HANDLE& event,
                  REFERENCE_TIME buffer = 200000) {
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.outVoid()), S_OK);
    ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
    REFERENCE_TIME minimum = 0;
    ASSERT_EQ(client->GetDevicePeriod(&period, &minimum), S_OK);
    EXPECT_GT(period, 0);
    EXPECT_LE(minimum, period);
    ASSERT_EQ(
        client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | flags,
                           buffer, 0, mix, nullptr),
        S_OK);
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(client->SetEventHandle(event), S_OK);
  }

  std::shared_ptr<korvane::audio::AudioBackend> backend;
  korvane::audio::Held<IMMDeviceEnumerator> enumerator;
};

TEST_P(AudioLayer, EndpointsCarryIdsNamesAndDefaults) {
  korvane::audio::Held<IMMDevice> render, capture, again, byDefault;
  std::wstring renderId, captureId;
  ASSERT_TRUE(find(eRender, GetParam().renderName, render, renderId));
  ASSERT_TRUE(find(eCapture, GetParam().captureName, capture, captureId));
  EXPECT_FALSE(renderId.empty());
  EXPECT_NE(renderId, captureId);
  ASSERT_EQ(enumerator->GetDevice(renderId.c_str(), again.out()), S_OK);
  LPWSTR text = nullptr;
  ASSERT_EQ(again->GetId(&text), S_OK);
  EXPECT_EQ(renderId, text);
  CoTaskMemFree(text);
  DWORD state = 0;
  EXPECT_EQ(again->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
  EXPECT_EQ(enumerator->GetDevice(L"no such endpoint", again.out()), E_NOTFOUND);
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, byDefault.out()), S_OK);
  korvane::audio::Held<IAudioEndpointVolume> volume;
  ASSERT_EQ(render->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.outVoid()),
            S_OK);
  float level = -1;
  ASSERT_EQ(volume->GetMasterVolumeLevelScalar(&level), S_OK);
  ASSERT_EQ(volume->SetMasterVolumeLevelScalar(0.25f, nullptr), S_OK);
  ASSERT_EQ(volume->GetMasterVolumeLevelScalar(&level), S_OK);
  EXPECT_NEAR(level, 0.25f, 0.01f);
  EXPECT_EQ(volume->SetMasterVolumeLevelScalar(1.5f, nullptr), E_INVALIDARG);
  BOOL muted = TRUE;
  ASSERT_EQ(volume->SetMute(FALSE, nullptr), S_OK);
  ASSERT_EQ(volume->GetMute(&muted), S_OK);
  EXPECT_EQ(muted, FALSE);
}

// A shared capture stream for one second: whole packets of one device period, contiguous device
// positions, and performance-counter stamps that follow the positions at the device rate. The
// buffer holds a second, so that a loaded machine that wakes this thread late cannot overflow it
// (a 20 ms one overflows after a wake-up that late, as it should); how many frames arrived is
// judged against the time of the last look that found no packet, wherever the thread was
// preempted after it.
TEST_P(AudioLayer, SharedCaptureDeliversPeriodPacketsWithConsistentStamps) {
  korvane::audio::Held<IMMDevice> device;
  std::wstring id;
  ASSERT_TRUE(find(eCapture, GetParam().captureName, device, id));
  korvane::audio::Held<IAudioClient> client;
  WAVEFORMATEX* mix = nullptr;
  REFERENCE_TIME period = 0;
  HANDLE event = nullptr;
  openShared(device.get(), 0, client, mix, period, event, 10'000'000);
  const DWORD rate = mix->nSamplesPerSec;
  const UINT32 periodFrames =
      static_cast<UINT32>(static_cast<std::int64_t>(rate) * period / 10'000'000);
  CoTaskMemFree(mix);
  korvane::audio::Held<IAudioCaptureClient> capture;
  ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, capture.outVoid()), S_OK);
  UINT32 bufferFrames = 0;
  ASSERT_EQ(client->GetBufferSize(&bufferFrames), S_OK);
  EXPECT_GE(bufferFrames, periodFrames);

  ASSERT_EQ(client->Start(), S_OK);
  const auto begin = Steady::now();
  auto looked = begin;  // before the last look that found no packet
  UINT64 firstPosition = 0, firstQpc = 0, lastPosition = 0, lastQpc = 0, expected = 0;
  std::size_t packets = 0, discontinuities = 0, wrongSize = 0, gaps = 0;
  while (Steady::now() - begin < std::chrono::seconds(1)) {
    WaitForSingleObject(event, 200);
    UINT32 next = 0;
    auto looking = Steady::now();
    ASSERT_EQ(capture->GetNextPacketSize(&next), S_OK);
    while (next > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 position = 0, qpc = 0;
      ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, &position, &qpc), S_OK);
      if (packets == 0) {
        firstPosition = position;
        firstQpc = qpc;
      } else if (position != expected && !(flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY)) {
        ++gaps;
      }
      if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) ++discontinuities;
      if (frames != periodFrames) ++wrongSize;
      lastPosition = position;
      lastQpc = qpc;
      expected = position + frames;
      ++packets;
      ASSERT_EQ(capture->ReleaseBuffer(frames), S_OK);
      looking = Steady::now();
      ASSERT_EQ(capture->GetNextPacketSize(&next), S_OK);
    }
    looked = looking;
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - begin).count();
  const double lookedSeconds = std::chrono::duration<double>(looked - begin).count();
  EXPECT_EQ(client->Stop(), S_OK);
  EXPECT_EQ(wrongSize, 0u);
  EXPECT_EQ(gaps, 0u);
  EXPECT_EQ(discontinuities, 0u);
  // Every period that had passed at the last look arrived (the last one or two may still have
  // been on their way), and none from beyond the end.
  EXPECT_GE(static_cast<double>(expected - firstPosition),
            rate * lookedSeconds - 3.0 * periodFrames);
  EXPECT_LE(static_cast<double>(expected - firstPosition), rate * seconds + 2.0 * periodFrames);
  ASSERT_GT(lastQpc, firstQpc);
  const double stampedFrames = static_cast<double>(lastQpc - firstQpc) * rate / 1e7;
  EXPECT_NEAR(stampedFrames, static_cast<double>(lastPosition - firstPosition),
              GetParam().positionTolerance + 1e-3 * stampedFrames);
  CloseHandle(event);
}

// A shared render stream kept one and a quarter periods full for one second: the padding drains at
// the device rate, and the clock position plus the padding is what was written. The device's take
// is judged against the time, less what the device could not take on a loaded machine: where a
// late wake-up found the queue empty, the time it stood idle; and where the device itself played
// less than the time allows (a virtual device whose server is starved makes up no late cycle),
// what its loopback heard it play.
TEST_P(AudioLayer, SharedRenderPaddingDrainsAtTheDeviceRate) {
  korvane::audio::Held<IMMDevice> device;
  std::wstring id;
  ASSERT_TRUE(find(eRender, GetParam().renderName, device, id));
  korvane::audio::Held<IAudioClient> client;
  WAVEFORMATEX* mix = nullptr;
  REFERENCE_TIME period = 0;
  HANDLE event = nullptr;
  openShared(device.get(), 0, client, mix, period, event);
  const DWORD rate = mix->nSamplesPerSec;
  const UINT32 block = mix->nBlockAlign;
  CoTaskMemFree(mix);
  const UINT32 periodFrames =
      static_cast<UINT32>(static_cast<std::int64_t>(rate) * period / 10'000'000);
  korvane::audio::Held<IAudioRenderClient> render;
  korvane::audio::Held<IAudioClock> clock;
  ASSERT_EQ(client->GetService(IID_IAudioRenderClient, render.outVoid()), S_OK);
  ASSERT_EQ(client->GetService(IID_IAudioClock, clock.outVoid()), S_OK);
  UINT32 bufferFrames = 0;
  ASSERT_EQ(client->GetBufferSize(&bufferFrames), S_OK);
  const UINT32 want = periodFrames + periodFrames / 4;
  ASSERT_GE(bufferFrames, want);
  UINT64 frequency = 0;
  ASSERT_EQ(clock->GetFrequency(&frequency), S_OK);
  ASSERT_GT(frequency, 0u);

  // The endpoint's loopback, with a buffer of a second so that a late look loses nothing: the
  // device position it has delivered up to tells what the device played.
  korvane::audio::Held<IAudioClient> loopClient;
  WAVEFORMATEX* loopMix = nullptr;
  REFERENCE_TIME loopPeriod = 0;
  HANDLE loopEvent = nullptr;
  openShared(device.get(), AUDCLNT_STREAMFLAGS_LOOPBACK, loopClient, loopMix, loopPeriod, loopEvent,
             10'000'000);
  CoTaskMemFree(loopMix);
  const double loopPeriodFrames = static_cast<double>(rate) * loopPeriod / 1e7;
  korvane::audio::Held<IAudioCaptureClient> loopback;
  ASSERT_EQ(loopClient->GetService(IID_IAudioCaptureClient, loopback.outVoid()), S_OK);
  UINT64 heardTo = 0;
  auto hear = [&] {
    UINT32 next = 0;
    while (loopback->GetNextPacketSize(&next) == S_OK && next > 0) {
      BYTE* packet = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 position = 0;
      if (loopback->GetBuffer(&packet, &frames, &flags, &position, nullptr) != S_OK) return;
      heardTo = position + frames;
      loopback->ReleaseBuffer(frames);
    }
  };
  ASSERT_EQ(loopClient->Start(), S_OK);
  // Some servers take a while before a loopback flows steadily: the second starts once it has
  // delivered a quarter of a second.
  for (auto until = Steady::now() + std::chrono::seconds(2);
       heardTo < rate / 4 && Steady::now() < until;) {
    WaitForSingleObject(loopEvent, 50);
    hear();
  }
  ASSERT_GE(heardTo, rate / 4) << "the loopback does not deliver";

  BYTE* data = nullptr;
  ASSERT_EQ(render->GetBuffer(periodFrames, &data), S_OK);
  ASSERT_EQ(render->ReleaseBuffer(periodFrames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  UINT64 written = periodFrames;
  EXPECT_EQ(render->GetBuffer(bufferFrames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(client->Start(), S_OK);
  const auto begin = Steady::now();
  hear();
  const UINT64 heardFrom = heardTo;
  UINT32 mostQueued = 0;
  // A wake-up that finds the queue empty came late: the device may have stood idle (its clock with
  // it) for what the wait lasted beyond the time the queue held.
  double idleFrames = 0.0;
  UINT32 held = periodFrames;
  auto wake = begin;
  while (Steady::now() - begin < std::chrono::seconds(1)) {
    WaitForSingleObject(event, 200);
    const auto now = Steady::now();
    UINT32 queued = 0;
    ASSERT_EQ(client->GetCurrentPadding(&queued), S_OK);
    if (queued == 0)
      idleFrames += std::max(0.0, rate * std::chrono::duration<double>(now - wake).count() - held);
    wake = now;
    held = queued;
    mostQueued = std::max(mostQueued, queued);
    hear();
    if (queued >= want) continue;
    const UINT32 frames = want - queued;
    ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
    std::fill(data, data + static_cast<std::size_t>(frames) * block, BYTE{0});
    ASSERT_EQ(render->ReleaseBuffer(frames, 0), S_OK);
    written += frames;
    held = want;
  }
  hear();
  const double seconds = std::chrono::duration<double>(Steady::now() - begin).count();
  const double heard = static_cast<double>(heardTo - heardFrom);
  EXPECT_LE(mostQueued, want);
  UINT32 queued = 0;
  UINT64 position = 0, qpc = 0;
  ASSERT_EQ(client->GetCurrentPadding(&queued), S_OK);
  ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
  const double played = static_cast<double>(position) * rate / static_cast<double>(frequency);
  // What was written has been played, or is still queued.
  EXPECT_NEAR(played + queued, static_cast<double>(written),
              GetParam().positionTolerance + periodFrames);
  // The device took about one second's worth, or what it played if that is less (within a
  // loopback packet), less what it stood idle after late wake-ups; never more than the time allows.
  const double devicePlayed = std::min(rate * seconds, heard);
  EXPECT_GE(played, devicePlayed - 3.0 * periodFrames - loopPeriodFrames - idleFrames)
      << "the loopback heard " << heard << " frames in " << seconds << " s; " << idleFrames
      << " frames idle after late wake-ups";
  EXPECT_LE(played, rate * seconds + 2.0 * periodFrames);
  EXPECT_GT(qpc, 0u);

  // Once nothing more is written the queue runs empty within a couple of periods.
  const auto drainStart = Steady::now();
  while (queued > 0 && Steady::now() - drainStart < std::chrono::seconds(2)) {
    WaitForSingleObject(event, 200);
    ASSERT_EQ(client->GetCurrentPadding(&queued), S_OK);
  }
  EXPECT_EQ(queued, 0u);
  EXPECT_EQ(client->Stop(), S_OK);
  EXPECT_EQ(loopClient->Stop(), S_OK);
  CloseHandle(event);
  CloseHandle(loopEvent);
}

// Taking an endpoint away notifies the registered client, and every later call on a stream of that
// endpoint answers the lost-device code.
TEST_P(AudioLayer, UnpluggedEndpointNotifiesAndInvalidatesItsStreams) {
  korvane::audio::Held<IMMDevice> device;
  std::wstring id;
  ASSERT_TRUE(find(eRender, GetParam().renderName, device, id));
  Watcher watcher;
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&watcher), S_OK);
  korvane::audio::Held<IAudioClient> client;
  WAVEFORMATEX* mix = nullptr;
  REFERENCE_TIME period = 0;
  HANDLE event = nullptr;
  openShared(device.get(), 0, client, mix, period, event);
  CoTaskMemFree(mix);
  korvane::audio::Held<IAudioRenderClient> render;
  ASSERT_EQ(client->GetService(IID_IAudioRenderClient, render.outVoid()), S_OK);
  ASSERT_EQ(client->Start(), S_OK);

  ASSERT_TRUE(GetParam().unplug(*backend, id));
  EXPECT_TRUE(watcher.waitForLoss(id, std::chrono::seconds(5)));
  // A back end may learn of the loss a little after the notification.
  UINT32 queued = 0;
  HRESULT padding = S_OK;
  for (int i = 0; i < 100 && padding != AUDCLNT_E_DEVICE_INVALIDATED; ++i) {
    padding = client->GetCurrentPadding(&queued);
    if (padding != AUDCLNT_E_DEVICE_INVALIDATED) WaitForSingleObject(event, 20);
  }
  EXPECT_EQ(padding, AUDCLNT_E_DEVICE_INVALIDATED);
  BYTE* data = nullptr;
  UINT32 frames = 0;
  EXPECT_EQ(render->GetBuffer(1, &data), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
  korvane::audio::Held<IAudioClient> another;
  EXPECT_NE(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, another.outVoid()), S_OK);

  ASSERT_EQ(enumerator->UnregisterEndpointNotificationCallback(&watcher), S_OK);
  EXPECT_EQ(watcher.refs.load(), 1u);
  CloseHandle(event);
}

}  // namespace audio_layer_suite
