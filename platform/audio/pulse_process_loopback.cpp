// Process loopback on the sound server: the client that the asynchronous activation hands out
// (the process mixer's packets, one a mix of about 10 ms, float only), and the activation itself,
// completed on the main loop's thread.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/audio/pulse_client.h"
#include "platform/audio/pulse_formats.h"
#include "platform/audio/pulse_process_mixer.h"

namespace korvane::audio::pulse {
namespace {

class ProcessLoopbackClient final : public AudioClient {
 public:
  ProcessLoopbackClient(std::shared_ptr<World> w, std::uint32_t pid, bool include)
      : AudioClient(std::move(w)), pid_(pid), include_(include) {}
  ~ProcessLoopbackClient() override {
    if (mixer_) mixer_->close();
  }

  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    if (format) *format = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
    if (defaultPeriod) *defaultPeriod = 100000;
    if (minimumPeriod) *minimumPeriod = 100000;
    return S_OK;
  }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX* format,
                            WAVEFORMATEX** closest) override {
    if (closest) *closest = nullptr;
    if (!format) return E_POINTER;
    return sampleFormatOf(*format) == PA_SAMPLE_FLOAT32LE ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME bufferDuration,
                     REFERENCE_TIME, const WAVEFORMATEX* format, LPCGUID) override {
    if (!format) return E_POINTER;
    std::lock_guard lock(s_->mutex);
    if (s_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (!(flags & AUDCLNT_STREAMFLAGS_LOOPBACK)) return E_INVALIDARG;
    if (sampleFormatOf(*format) != PA_SAMPLE_FLOAT32LE || format->nChannels == 0 ||
        format->nChannels > PA_CHANNELS_MAX || format->nSamplesPerSec == 0)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    auto events = world().connection();
    if (!events) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // The streams get a connection of their own, whose loop the capture thread runs.
    auto conn = Connection::openPumped("ovx", nullptr);
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format->nSamplesPerSec,
                        static_cast<std::uint8_t>(format->nChannels)};
    const std::uint32_t period = format->nSamplesPerSec / 100;  // 10 ms packets
    const auto wanted = static_cast<std::uint32_t>(std::max<REFERENCE_TIME>(bufferDuration, 0) *
                                                   format->nSamplesPerSec / 10000000);
    mixer_ = std::make_shared<ProcessMixer>(events, conn, pid_, include_, spec, period, wanted);
    if (!mixer_->open()) {
      mixer_.reset();
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    s_->conn = conn;
    s_->format = *format;
    s_->format.cbSize = 0;
    s_->frameBytes = static_cast<std::uint32_t>(pa_frame_size(&spec));
    s_->periodFrames = period;
    s_->bufferFrames = std::max(wanted, period);
    s_->eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    s_->capture = true;
    s_->queue = &mixer_->queue();
    s_->initialized = true;
    return S_OK;
  }

 protected:
  void connectEvent(bool on) override {
    if (!mixer_) return;
    HANDLE ev = on ? s_->event : nullptr;
    std::function<void()> fn;
    if (ev) fn = [ev] { SetEvent(ev); };
    mixer_->setNotify(fn);
    // The capture thread sleeps until the period's mix is due, then runs the loop once without
    // waiting: the messages of the server that came meanwhile, and the mix, which signals ev.
    std::shared_ptr<ProcessMixer> mixer = mixer_;
    if (world().pipewire()) {
      // PipeWire's pulse server sends a quantum at a time and does not wait for a client that
      // reads its messages only once a period: the loop runs as messages come, its timer mixes.
      std::shared_ptr<Connection> conn = mixer_->streams();
      pumpEvent(
          ev, [conn](std::chrono::steady_clock::time_point deadline) { conn->pumpOnce(deadline); });
      return;
    }
    mixer_->setPumpedMix(ev != nullptr);
    pumpEvent(ev, [mixer](std::chrono::steady_clock::time_point deadline) {
      using Clock = std::chrono::steady_clock;
      const Clock::time_point due = mixer->nextMixDue();
      if (due == Clock::time_point()) {
        mixer->streams()->pumpOnce(deadline);  // no mix due: wake for whatever comes
        return;
      }
      std::this_thread::sleep_until(std::min(deadline, due));
      if (Clock::now() < due) return;
      mixer->streams()->pumpOnce(Clock::now());
      mixer->mixIfDue();
    });
  }
  bool startStreams() override {
    if (!mixer_ || mixer_->connectionLost()) return false;
    mixer_->setRunning(true);
    return true;
  }
  void stopStreams() override {
    if (mixer_) mixer_->setRunning(false);
  }

 private:
  std::uint32_t pid_;
  bool include_;
  std::shared_ptr<ProcessMixer> mixer_;
};

}  // namespace

HRESULT World::activateAudioInterfaceAsync(LPCWSTR path, REFIID iid, PROPVARIANT* params,
                                           IActivateAudioInterfaceCompletionHandler* handler,
                                           IActivateAudioInterfaceAsyncOperation** operation) {
  if (operation) *operation = nullptr;
  AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS request;
  if (const HRESULT hr = readProcessLoopbackRequest(path, iid, params, handler, request);
      FAILED(hr))
    return hr;
  auto conn = connection();
  if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;

  auto* client = new ProcessLoopbackClient(
      shared_from_this(), request.TargetProcessId,
      request.ProcessLoopbackMode == PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE);
  auto* op =
      new ActivateOperation<World>(shared_from_this(), S_OK, static_cast<IAudioClient*>(client));
  // The completion comes on the main loop's thread, as an activation on another thread would.
  struct Completion {
    IActivateAudioInterfaceCompletionHandler* handler;
    ActivateOperation<World>* op;
  };
  handler->AddRef();
  op->AddRef();
  auto* c = new Completion{handler, op};
  pa_threaded_mainloop_lock(conn->loop());
  pa_mainloop_api_once(
      pa_threaded_mainloop_get_api(conn->loop()),
      [](pa_mainloop_api*, void* ud) {
        auto* x = static_cast<Completion*>(ud);
        x->handler->ActivateCompleted(x->op);
        x->handler->Release();
        x->op->Release();
        delete x;
      },
      c);
  pa_threaded_mainloop_unlock(conn->loop());
  if (operation)
    *operation = op;
  else
    op->Release();
  return S_OK;
}

}  // namespace korvane::audio::pulse
