#include "relay/render_stream.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "audio-common/endpoints.h"
#include "platform/audio/com_holder.h"
#include "relay/error_report.h"

namespace korvane::relay {

namespace {

struct Trial {
  WORD validBits;
  WORD containerBits;
  bool isFloat;
};

// Exclusive formats in order of preference.
constexpr Trial trials[] = {
    {32, 32, true}, {32, 32, false}, {24, 32, false}, {24, 24, false}, {16, 16, false}};

WAVEFORMATEXTENSIBLE trialFormat(const Trial& trial, const WAVEFORMATEX& mix,
                                 std::uint32_t mixMask) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.cbSize = 22;
  f.Format.nChannels = mix.nChannels;
  f.Format.nSamplesPerSec = mix.nSamplesPerSec;
  f.Format.wBitsPerSample = trial.containerBits;
  f.Format.nBlockAlign = static_cast<WORD>(mix.nChannels * trial.containerBits / 8);
  f.Format.nAvgBytesPerSec = f.Format.nBlockAlign * mix.nSamplesPerSec;
  f.Samples.wValidBitsPerSample = trial.validBits;
  f.dwChannelMask =
      mixMask != 0 ? mixMask : (mix.nChannels == 2 ? SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT : 0u);
  f.SubFormat = trial.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

// A new audio client on the device; empty with the code when the device gives none.
audio::Held<IAudioClient> activate(IMMDevice* device, HRESULT& hr) {
  audio::Held<IAudioClient> client;
  hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.outVoid());
  if (FAILED(hr) || !client) {
    if (SUCCEEDED(hr)) hr = E_POINTER;
    client.reset();
  }
  return client;
}

// Tries the exclusive formats; true with the stream open in client.
bool openExclusive(IMMDevice* output, const WAVEFORMATEX& mix, std::uint32_t mixMask,
                   bool rawWanted, audio::Held<IAudioClient>& out, RenderStream& stream,
                   HANDLE event) {
  for (const Trial& trial : trials) {
    WAVEFORMATEXTENSIBLE format = trialFormat(trial, mix, mixMask);
    HRESULT hr = S_OK;
    audio::Held<IAudioClient> client = activate(output, hr);
    if (!client) return false;
    if (client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &format.Format, nullptr) != S_OK)
      continue;
    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME period = 0;
    client->GetDevicePeriod(&defaultPeriod, &period);
    bool raw = rawWanted && requestRawMode(client.get());
    hr = client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, period,
                            period, &format.Format, nullptr);
    if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) {
      UINT32 frames = 0;
      client->GetBufferSize(&frames);
      client.reset();  // let the refused stream go before asking for a new one
      client = activate(output, hr);
      if (!client) return false;
      period = static_cast<REFERENCE_TIME>(
          static_cast<double>(frames) * 10'000'000.0 / mix.nSamplesPerSec + 0.5);
      raw = rawWanted && requestRawMode(client.get());
      hr = client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                              period, period, &format.Format, nullptr);
    }
    UINT32 bufferFrames = 0;
    if (SUCCEEDED(hr)) hr = client->GetBufferSize(&bufferFrames);
    // A stream whose event cannot be set would never be woken: it counts as refused.
    if (SUCCEEDED(hr)) hr = client->SetEventHandle(event);
    if (SUCCEEDED(hr)) {
      stream.format = describeFormat(format.Format);
      stream.bufferFrames = bufferFrames;
      stream.periodFrames = bufferFrames;
      stream.exclusive = true;
      stream.raw = raw;
      stream.periodMs = static_cast<double>(period) * 0.0001;
      out = std::move(client);
      return true;
    }
    std::printf("Output : exclusive %d/%d-bit %s refused (hr=0x%08lX)\n", trial.validBits,
                trial.containerBits, trial.isFloat ? "float" : "PCM",
                static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
  }
  return false;
}

}  // namespace

bool requestRawMode(IAudioClient* client) {
  audio::Held<IAudioClient2> client2;
  if (!client || FAILED(client->QueryInterface(IID_IAudioClient2, client2.outVoid())) || !client2)
    return false;
  AudioClientProperties properties{};
  properties.cbSize = sizeof properties;
  properties.bIsOffload = FALSE;
  properties.eCategory = AudioCategory_Media;
  properties.Options = AUDCLNT_STREAMOPTIONS_RAW;
  return SUCCEEDED(client2->SetClientProperties(&properties));
}

std::uint32_t sharedStreamPeriod(IAudioClient* client, const WAVEFORMATEX& format, double ms) {
  // On PulseAudio the route thread that these periods bring follows what the server has played
  // (platform/audio/pulse_streams.cpp), keeps what the sink takes ahead on top of its margin,
  // holds a drifting clock, and grows the margin beyond the next packet where packets come late or
  // the output ran out (capture_lateness.h). Against the device period's 17-18 ms it gave
  // 7.8-9.1 ms end to end (the server's loopback at 4 ms: 6.6-6.9 ms) and, beside a parallel
  // build, fewer dry spells and server underflows than the device period had in the same runs.
  // PipeWire's pulse server offers no period shorter than its quantum: there the streams run in
  // the device period in any case.
  if (!kSharedStreamsInOwnPeriods) return 0;
  audio::Held<IAudioClient3> client3;
  if (!client || FAILED(client->QueryInterface(IID_IAudioClient3, client3.outVoid())) || !client3)
    return 0;
  UINT32 def = 0, step = 0, least = 0, most = 0;
  if (FAILED(client3->GetSharedModeEnginePeriod(&format, &def, &step, &least, &most)) ||
      step == 0 || least >= def)
    return 0;
  const double wanted = ms * 0.001 * format.nSamplesPerSec;
  auto frames = static_cast<std::uint32_t>(wanted / step + 0.5) * step;
  return std::clamp(frames, least, std::max(least, most));
}

bool offersSharedStreamPeriods(IMMDevice* output) {
  HRESULT hr = S_OK;
  audio::Held<IAudioClient> probe = activate(output, hr);
  audio::HeldMemory<WAVEFORMATEX> mix;
  if (!probe || FAILED(probe->GetMixFormat(mix.out())) || !mix) return false;
  return sharedStreamPeriod(probe.get(), *mix, kSharedRenderPeriodMs) != 0;
}

bool openRenderStream(IMMDevice* output, bool exclusiveWanted, bool rawWanted,
                      audio::Held<IAudioClient>& client, RenderStream& stream, HANDLE event,
                      LPCGUID session) {
  client.reset();
  HRESULT hr = S_OK;
  audio::HeldMemory<WAVEFORMATEX> mix;
  {
    audio::Held<IAudioClient> probe = activate(output, hr);
    if (!probe) {
      printHresultError("Activate(output)", hr);
      return false;
    }
    hr = probe->GetMixFormat(mix.out());
  }
  if (FAILED(hr) || !mix) {
    printHresultError("IAudioClient::GetMixFormat(render)", FAILED(hr) ? hr : E_POINTER);
    return false;
  }
  const StreamFormat mixFormat = describeFormat(*mix);

  if (exclusiveWanted) {
    if (openExclusive(output, *mix, mixFormat.mask, rawWanted, client, stream, event)) return true;
    std::printf("Output : exclusive mode unavailable, using shared mode\n");
  }

  audio::Held<IAudioClient> shared = activate(output, hr);
  if (!shared) {
    printHresultError("Activate(output)", hr);
    return false;
  }
  REFERENCE_TIME defaultPeriod = 0;
  REFERENCE_TIME minimumPeriod = 0;
  shared->GetDevicePeriod(&defaultPeriod, &minimumPeriod);
  const bool raw = rawWanted && requestRawMode(shared.get());
  // A period of its own where the device allows it, else the device period.
  const std::uint32_t ownPeriod = sharedStreamPeriod(shared.get(), *mix, kSharedRenderPeriodMs);
  if (ownPeriod != 0) {
    audio::Held<IAudioClient3> client3;
    hr = shared->QueryInterface(IID_IAudioClient3, client3.outVoid());
    if (SUCCEEDED(hr))
      hr = client3->InitializeSharedAudioStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, ownPeriod,
                                                mix.get(), session);
    defaultPeriod =
        static_cast<REFERENCE_TIME>(static_cast<double>(ownPeriod) * 1e7 / mixFormat.rate + 0.5);
  } else {
    hr = shared->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0,
                            mix.get(), session);
  }
  UINT32 bufferFrames = 0;
  if (SUCCEEDED(hr)) hr = shared->GetBufferSize(&bufferFrames);
  if (SUCCEEDED(hr)) hr = shared->SetEventHandle(event);
  if (FAILED(hr)) {
    printHresultError("IAudioClient::Initialize(render)", hr);
    return false;
  }
  stream.format = mixFormat;
  stream.bufferFrames = bufferFrames;
  stream.periodFrames = ownPeriod != 0
                            ? ownPeriod
                            : static_cast<std::uint32_t>(static_cast<std::int64_t>(mixFormat.rate) *
                                                         defaultPeriod / 10'000'000);
  stream.exclusive = false;
  stream.ownPeriod = ownPeriod != 0;
  stream.raw = raw;
  stream.periodMs = static_cast<double>(defaultPeriod) * 0.0001;
  client = std::move(shared);
  return true;
}

}  // namespace korvane::relay
