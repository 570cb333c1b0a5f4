/*
 * Captures one source's process-loopback audio from activation to stop, on the thread that runs
 * sourceCaptureThread. Activation is asynchronous: activate waits on an event that the completion
 * handler sets, then takes the audio client out of the handler. captureSource then initializes the
 * client, gives it an event, fetches the capture service and starts it, in that order, and
 * captureLoop moves packets into the source's ring. TapFlags carries the stop request in, while
 * the source's ring, peak and counters carry the results out.
 */
#include "razoverez/loopback_capture.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "audio-common/endpoints.h"
#include "platform/audio/com_holder.h"
#include "platform/base/com.h"
#include "platform/base/realtime_thread.h"
#include "razoverez/mix_loop.h"

namespace korvane::razoverez {

// Manual-reset and initially unset: once the completion has set it, it stays set, even when that
// happens before the wait begins.
ActivateHandler::ActivateHandler() : doneEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

// Whatever client nobody took is still owned here, so its reference is dropped now.
ActivateHandler::~ActivateHandler() {
  if (IAudioClient* late = audioClient_.exchange(nullptr)) late->Release();
}

// Both bases derive from IUnknown, so each answer is cast to a definite base. IAgileObject marks
// the handler as callable from any apartment, which the asynchronous activation requires.
HRESULT ActivateHandler::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IActivateAudioInterfaceCompletionHandler) {
    *object = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
  } else if (iid == IID_IAgileObject) {
    *object = static_cast<IAgileObject*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG ActivateHandler::AddRef() { return refCount_.fetch_add(1) + 1; }

// The count starts at 1 for the creator. The decremented value is kept in a local because the
// object may be gone by the return.
ULONG ActivateHandler::Release() {
  const ULONG left = refCount_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// Two results must both succeed: that of fetching the outcome, and the outcome itself. Client and
// result are stored before the event is set, so a waiter that wakes finds both in place.
HRESULT ActivateHandler::ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) {
  HRESULT activated = E_FAIL;
  audio::Held<IUnknown> object;
  HRESULT result = operation ? operation->GetActivateResult(&activated, object.out()) : E_POINTER;
  if (SUCCEEDED(result)) {
    result = activated;
    if (SUCCEEDED(result) && object) {
      audio::Held<IAudioClient> client;
      result = object->QueryInterface(IID_IAudioClient, client.outVoid());
      if (SUCCEEDED(result) && client) {
        if (IAudioClient* old = audioClient_.exchange(client.release())) old->Release();
      }
    } else if (SUCCEEDED(result)) {
      // Success without an interface: nothing to capture from.
      result = E_NOINTERFACE;
    }
  }
  activateResult_.store(result);
  SetEvent(doneEvent_.get());
  return S_OK;
}

namespace {

void report(const MixSource& source, const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s: %s (0x%08lx)\n", source.name.c_str(), what,
               static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
}

// Activates the process-loopback client for the source; empty (with the result) on failure.
audio::Held<IAudioClient> activate(const MixSource& source, HRESULT& result) {
  AUDIOCLIENT_ACTIVATION_PARAMS params{};
  params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
  params.ProcessLoopbackParams.TargetProcessId = source.pid;
  params.ProcessLoopbackParams.ProcessLoopbackMode =
      source.includeTree ? PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE
                         : PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE;
  PROPVARIANT blob;
  PropVariantInit(&blob);
  blob.vt = VT_BLOB;
  // The blob only points at params, so params has to stay in scope through the activation call and
  // the wait.
  blob.blob.cbSize = sizeof params;
  blob.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

  auto* handler = new ActivateHandler();
  const audio::Held<IActivateAudioInterfaceCompletionHandler> handlerRef(handler);
  audio::Held<IActivateAudioInterfaceAsyncOperation> operation;
  audio::Held<IAudioClient> client;
  // Without an event there would be nothing to wait on, so the activation is not even requested.
  result = handler->doneEvent()
               ? ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK,
                                             IID_IAudioClient, &blob, handler, operation.out())
               : E_OUTOFMEMORY;
  if (SUCCEEDED(result)) {
    if (WaitForSingleObject(handler->doneEvent(), kActivationWaitMs) == WAIT_OBJECT_0) {
      result = handler->activateResult();
      client.reset(handler->takeAudioClient());
    } else {
      result = HRESULT_ERROR_TIMEOUT;
      // A completion that raced the time-out is not used.
      const audio::Held<IAudioClient> late(handler->takeAudioClient());
    }
    // Callers test only the pointer, so a failed result must come with an empty client, and a
    // success without a client becomes an error.
    if (FAILED(result)) client.reset();
    if (SUCCEEDED(result) && !client) result = E_NOINTERFACE;
  }
  return client;
}

// Runs until stop is set. The 200 ms limit on the wait bounds how long a stop goes unnoticed when
// no packets arrive.
void captureLoop(MixSource& source, TapFlags& flags, IAudioCaptureClient* capture, HANDLE event) {
  // A packet's samples when they had to be made sound (or silence); grows to the longest packet.
  // A sound packet goes from the capture buffer into the ring as it is.
  std::vector<float> packet;
  while (!flags.stop.load()) {
    if (WaitForSingleObject(event, 200) != WAIT_OBJECT_0) continue;
    UINT32 size = 0;
    if (FAILED(capture->GetNextPacketSize(&size))) continue;
    // One signal may stand for several packets, so the queue is emptied before waiting again.
    while (size > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD packetFlags = 0;
      if (FAILED(capture->GetBuffer(&data, &frames, &packetFlags, nullptr, nullptr))) break;
      // Samples count both channels: a packet of 480 frames has 960.
      const std::size_t samples = std::size_t{frames} * kChannels;
      const float* in = (packetFlags & AUDCLNT_BUFFERFLAGS_SILENT) || !data
                            ? nullptr
                            : reinterpret_cast<const float*>(data);
      // A negative peak means the samples cannot be used as they are. They are then copied,
      // because the repair writes in place and the capture buffer is only read.
      float peak = in ? measureIfSound(in, samples) : 0.0f;
      if (!in || peak < 0.0f) {
        if (packet.size() < samples) packet.resize(samples);
        if (in) {
          std::memcpy(packet.data(), in, samples * sizeof(float));
          peak = sanitizeAndMeasure(packet.data(), samples);
        } else {
          std::fill_n(packet.begin(), samples, 0.0f);
        }
        in = packet.data();
      }
      raisePeak(source, peak);
      // The ring write must come before ReleaseBuffer, since in may still point into the capture
      // buffer.
      writeRing(source, in, frames);
      // A frame count of zero marks the first audio, so this check has to precede the addition
      // below. With a start at 2000000000 ns and audio at 2350000000 ns it stores 350.
      if (source.framesCaptured.load() == 0)
        source.firstAudioMs.store((steadyNowNs() - flags.startNs.load()) / 1000000);
      source.framesCaptured.fetch_add(frames);
      capture->ReleaseBuffer(frames);
      if (FAILED(capture->GetNextPacketSize(&size))) break;
    }
  }
}

// Activates, opens and runs the source's capture until the tap stops.
void captureSource(MixSource& source, TapFlags& flags) {
  // Each step runs only while hr holds success, so the first failure skips the rest and is the one
  // reported.
  HRESULT hr = S_OK;
  const audio::Held<IAudioClient> client = activate(source, hr);
  if (!client) {
    report(source, "process loopback failed", hr);
    return;
  }
  audio::Held<IAudioCaptureClient> capture;
  const WAVEFORMATEX format = tapStreamFormat();
  // The buffer duration is in units of 100 ns, so 200000 asks for 20 ms. AUTOCONVERTPCM lets the
  // stream use the tap's own format.
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                          AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                              AUDCLNT_STREAMFLAGS_LOOPBACK,
                          200000, 0, &format, nullptr);
  const audio::HeldHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (SUCCEEDED(hr) && !event) hr = E_OUTOFMEMORY;
  // An event-driven stream needs its event before Start, which would otherwise fail.
  if (SUCCEEDED(hr)) hr = client->SetEventHandle(event.get());
  if (SUCCEEDED(hr)) hr = client->GetService(IID_IAudioCaptureClient, capture.outVoid());
  if (SUCCEEDED(hr) && !capture) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr)) hr = client->Start();
  if (FAILED(hr)) {
    report(source, "capture start failed", hr);
  } else {
    source.ok.store(true);
    std::uint32_t taskIndex = 0;
    // Registration with the multimedia scheduler may fail; capture then runs at ordinary priority
    // and there is nothing to revert.
    MmThreadRegistration* task = AvSetMmThreadCharacteristicsW(L"Audio", &taskIndex);
    if (!flags.stop.load()) captureLoop(source, flags, capture.get(), event.get());
    client->Stop();
    if (task) AvRevertMmThreadCharacteristics(task);
  }
}

}  // namespace

// The capture lives in a function of its own so that its COM holders are released before
// CoUninitialize.
void sourceCaptureThread(MixSource& source, TapFlags& flags) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  captureSource(source, flags);
  CoUninitialize();
}

}  // namespace korvane::razoverez
