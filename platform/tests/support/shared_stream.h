#pragma once
// A shared-mode, event-driven stream on an endpoint for the tests: stopped and freed when it goes
// out of scope (the client first, then its mix format and event).
#include "platform/audio/audio_client.h"
#include "platform/audio/com_holder.h"
#include "platform/audio/device_enumerator.h"

struct SharedStream {
  korvane::audio::HeldHandle event;
  korvane::audio::HeldMemory<WAVEFORMATEX> mix;
  korvane::audio::Held<IAudioClient> client;
  ~SharedStream() {
    if (client) client->Stop();
  }
  // Opens the stream in the endpoint's mix format with the buffer (100-ns units) and the extra
  // stream flags, and sets its event; the first failure's code.
  HRESULT open(IMMDevice* device, DWORD flags, REFERENCE_TIME buffer = 200000) {
    HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.outVoid());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = client->GetMixFormat(mix.out()))) return hr;
    if (FAILED(hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                       AUDCLNT_STREAMFLAGS_EVENTCALLBACK | flags, buffer, 0,
                                       mix.get(), nullptr)))
      return hr;
    event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    return client->SetEventHandle(event.get());
  }
};
