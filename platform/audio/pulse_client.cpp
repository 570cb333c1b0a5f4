// The audio client of an endpoint on the sound server: shared-mode record, loopback (the sink's
// monitor) and playback streams in the device period, and the calls common to both clients.
#include <algorithm>
#include <functional>

#include "platform/audio/pulse_client.h"
#include "platform/audio/pulse_formats.h"

namespace korvane::audio::pulse {

namespace {

// How long after the last turn of an output's loop a padding query runs one itself. An output
// whose padding follows the requests needs each one soon; one that follows the playback
// position is placed by the timing data, whose replies carry the time they were current, and its
// writes take in what the server sent on the way (each write's send reads the shared ring): a
// turn of its own is needed only now and then. (Turns every 25 ms instead of 8 saved no CPU and
// raised the relay's end to end by 0.5-2 ms.)
constexpr std::chrono::microseconds kOutputPumpIdle{1000};
constexpr std::chrono::microseconds kPlaybackFollowerPumpIdle{8000};
// The requests of an output in a period of its own, in periods (see initialize).
constexpr std::uint32_t kOwnPeriodRequestPeriods = 8;

}  // namespace

HRESULT AudioClient::GetBufferSize(UINT32* frames) {
  if (!frames) return E_POINTER;
  std::lock_guard lock(s_->mutex);
  if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
  *frames = s_->bufferFrames;
  return S_OK;
}

HRESULT AudioClient::GetStreamLatency(REFERENCE_TIME* latency) {
  if (!latency) return E_POINTER;
  std::lock_guard lock(s_->mutex);
  if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
  std::uint32_t frames = s_->renderStream ? s_->bufferFrames : s_->periodFrames;
  *latency = static_cast<REFERENCE_TIME>(frames) * 10000000 / s_->format.nSamplesPerSec;
  return S_OK;
}

HRESULT AudioClient::GetCurrentPadding(UINT32* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
  // An output's padding is asked before each write. Where no thread waits on the output's own
  // event (a route's thread waits on its capture), the turn run here takes in what the server
  // sent since the last write; a thread that has just run the loop for its event runs none.
  if (s_->renderStream)
    s_->pumpIfIdle(s_->renderStream->followsPlayback() ? kPlaybackFollowerPumpIdle
                                                       : kOutputPumpIdle);
  else
    s_->pumpIfIdle();
  if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
  s_->takeCaptured();
  if (s_->renderStream)
    *frames = s_->renderStream->padding();
  else
    *frames = static_cast<UINT32>(std::min<std::uint64_t>(s_->queue->queuedFrames(), 0xFFFFFFFFu));
  return S_OK;
}

HRESULT AudioClient::SetEventHandle(HANDLE event) {
  if (!event) return E_INVALIDARG;
  std::lock_guard lock(s_->mutex);
  if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (!s_->eventDriven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
  s_->event = event;
  if (s_->started) connectEvent(true);
  return S_OK;
}

HRESULT AudioClient::Start() {
  std::lock_guard lock(s_->mutex);
  if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (s_->eventDriven && !s_->event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
  if (s_->started) return AUDCLNT_E_NOT_STOPPED;
  connectEvent(true);
  if (!startStreams()) {
    connectEvent(false);
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  s_->started = true;
  // A started render stream wants data at once, as each period after: the server asked for its
  // first fill before the event was connected, so the caller is told here.
  if (s_->renderStream && s_->event) SetEvent(s_->event);
  return S_OK;
}

HRESULT AudioClient::Stop() {
  std::lock_guard lock(s_->mutex);
  if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
  // The event is let go first: once Stop returns the caller may close it.
  connectEvent(false);
  if (s_->lost()) {
    s_->started = false;
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  if (!s_->started) return S_FALSE;
  s_->started = false;
  stopStreams();
  return S_OK;
}

HRESULT AudioClient::Reset() {
  std::lock_guard lock(s_->mutex);
  if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (s_->started) return AUDCLNT_E_NOT_STOPPED;
  s_->takeCaptured();
  if (s_->queue)
    while (s_->queue->nextFrames()) s_->queue->pop();
  return S_OK;
}

HRESULT AudioClient::GetService(REFIID iid, void** service) {
  if (!service) return E_POINTER;
  *service = nullptr;
  std::lock_guard lock(s_->mutex);
  if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (iid == IID_IAudioCaptureClient) {
    if (!s_->capture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    *service = newCaptureService(worldPtr(), s_, this);
    return S_OK;
  }
  if (iid == IID_IAudioRenderClient) {
    if (s_->capture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    *service = newRenderService(worldPtr(), s_, this);
    return S_OK;
  }
  if (iid == IID_IAudioClock) {
    *service = newClockService(worldPtr(), s_, this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

AudioClient::~AudioClient() {
  std::lock_guard lock(s_->mutex);
  connectEvent(false);
}

void AudioClient::connectEvent(bool on) {
  HANDLE ev = on ? s_->event : nullptr;
  std::function<void()> fn;
  if (ev) fn = [ev] { SetEvent(ev); };
  if (s_->captureStream) s_->captureStream->setNotify(fn);
  if (s_->renderStream) s_->renderStream->setNotify(fn);
  std::shared_ptr<Connection> conn = s_->conn;
  pumpEvent(ev,
            [conn](std::chrono::steady_clock::time_point deadline) { conn->pumpOnce(deadline); });
}

void AudioClient::pumpEvent(HANDLE ev,
                            std::function<void(std::chrono::steady_clock::time_point)> run) {
  // On a connection without a loop thread, the thread waiting on the event runs the loop.
  if (s_->pumpedEvent && s_->pumpedEvent != ev) {
    setEventPump(s_->pumpedEvent, nullptr);
    s_->pumpedEvent = nullptr;
  }
  if (ev && s_->conn && s_->conn->pumped() && s_->pumpedEvent != ev) {
    auto pump = std::make_shared<EventPump>();
    std::shared_ptr<Connection> conn = s_->conn;
    pump->run = std::move(run);
    pump->wake = [conn] { conn->wakeUp(); };
    if (setEventPump(ev, std::move(pump))) s_->pumpedEvent = ev;
  }
}

bool AudioClient::startStreams() {
  if (s_->captureStream) return s_->captureStream->start();
  if (s_->renderStream) return s_->renderStream->start();
  return false;
}

void AudioClient::stopStreams() {
  if (s_->captureStream) s_->captureStream->stop();
  if (s_->renderStream) s_->renderStream->stop();
}

namespace {

// The audio client of an endpoint.
class EndpointClient final : public AudioClient {
 public:
  EndpointClient(std::shared_ptr<World> w, DeviceEntry d, bool sink)
      : AudioClient(std::move(w)), device_(std::move(d)), sink_(sink) {
    mix_ = mixFormatOf(device_);
  }

  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    if (!format) return E_POINTER;
    *format = copyWaveFormat(mix_.Format);
    return *format ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
    REFERENCE_TIME p = defaultPeriod100ns(world().pipewire());
    if (defaultPeriod) *defaultPeriod = p;
    if (minimumPeriod) *minimumPeriod = p;
    return S_OK;
  }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                            WAVEFORMATEX** closest) override {
    if (closest) *closest = nullptr;
    if (!format) return E_POINTER;
    if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (sameFormat(*format, mix_.Format)) return S_OK;
    if (sampleFormatOf(*format) == PA_SAMPLE_INVALID || format->nChannels == 0 ||
        format->nChannels > PA_CHANNELS_MAX)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (closest) *closest = copyWaveFormat(mix_.Format);
    return S_FALSE;
  }
  bool answers(REFIID iid) const override {
    return iid == IID_IAudioClient || iid == IID_IAudioClient3;
  }

  HRESULT GetSharedModeEnginePeriod(const WAVEFORMATEX* format, UINT32* defaultPeriod,
                                    UINT32* fundamentalPeriod, UINT32* minimumPeriod,
                                    UINT32* maximumPeriod) override {
    if (!format || !defaultPeriod || !fundamentalPeriod || !minimumPeriod || !maximumPeriod)
      return E_POINTER;
    if (format->nSamplesPerSec == 0) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    const auto frames = [&](REFERENCE_TIME t) {
      return static_cast<UINT32>(t * format->nSamplesPerSec / 10000000);
    };
    const UINT32 def = frames(defaultPeriod100ns(world().pipewire()));
    // PipeWire's pulse server works in its quantum: a shorter period there only underruns.
    const UINT32 least = world().pipewire() ? def : frames(kMinimumSharedPeriod100ns);
    *defaultPeriod = def;
    *fundamentalPeriod = std::max<UINT32>(least, 1);
    *minimumPeriod = std::max<UINT32>(least, 1);
    *maximumPeriod = def;
    return S_OK;
  }
  HRESULT GetCurrentSharedModeEnginePeriod(WAVEFORMATEX** format, UINT32* period) override {
    if (!format || !period) return E_POINTER;
    *period = static_cast<UINT32>(defaultPeriod100ns(world().pipewire()) *
                                  mix_.Format.nSamplesPerSec / 10000000);
    return GetMixFormat(format);
  }
  HRESULT InitializeSharedAudioStream(DWORD flags, UINT32 periodFrames, const WAVEFORMATEX* format,
                                      LPCGUID) override {
    if (!format) return E_POINTER;
    if (periodFrames == 0 || format->nSamplesPerSec == 0) return E_INVALIDARG;
    const auto period = static_cast<REFERENCE_TIME>(static_cast<std::uint64_t>(periodFrames) *
                                                    10000000 / format->nSamplesPerSec);
    return initialize(AUDCLNT_SHAREMODE_SHARED, flags, 0, period, format);
  }

  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME bufferDuration,
                     REFERENCE_TIME, const WAVEFORMATEX* format, LPCGUID) override {
    // A shared stream's periodicity is not used: it runs in the device period.
    return initialize(mode, flags, bufferDuration, 0, format);
  }

 private:
  // period: a shared stream's own period (100 ns), 0 for the device period.
  HRESULT initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME bufferDuration,
                     REFERENCE_TIME periodicity, const WAVEFORMATEX* format) {
    if (!format) return E_POINTER;
    std::lock_guard lock(s_->mutex);
    if (s_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return E_INVALIDARG;
    const bool loopback = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    if (loopback && !sink_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    pa_sample_format_t sf = sampleFormatOf(*format);
    if (sf == PA_SAMPLE_INVALID || format->nChannels == 0 || format->nChannels > PA_CHANNELS_MAX ||
        format->nSamplesPerSec == 0)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (!sameFormat(*format, mix_.Format) && !(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM))
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    auto conn = world().connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // An event-driven stream gets a connection of its own, whose loop its audio thread runs
    // while it waits on the event. Each stream has its own even where one thread serves both
    // ends of a route: that thread waits on the capture, and what the server sends the output
    // (requests, timing) is taken in when the thread writes it, instead of waking it apart.
    if (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) {
      conn = Connection::openPumped("ovx", nullptr);
      if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    s_->conn = conn;

    StreamSetup setup;
    setup.spec = {sf, format->nSamplesPerSec, static_cast<std::uint8_t>(format->nChannels)};
    setup.map = channelMapOf(*format);
    const std::uint32_t rate = format->nSamplesPerSec;
    // A shared stream may have its own period: the capture packet, or the size of the render
    // stream's requests. Without one it gets the device period.
    const bool ownPeriod = periodicity > 0;
    const REFERENCE_TIME period100ns = ownPeriod ? std::max(periodicity, kMinimumSharedPeriod100ns)
                                                 : defaultPeriod100ns(world().pipewire());
    const auto period = static_cast<std::uint32_t>(period100ns * rate / 10000000);
    const auto wanted =
        static_cast<std::uint32_t>(std::max<REFERENCE_TIME>(bufferDuration, 0) * rate / 10000000);
    setup.periodFrames = period;
    s_->format = *format;
    s_->format.cbSize = 0;
    s_->frameBytes = static_cast<std::uint32_t>(pa_frame_size(&setup.spec));
    s_->periodFrames = period;
    s_->eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    int err = PA_OK;
    if (!sink_ || loopback) {
      setup.device = sink_ ? device_.monitorSource : device_.name;
      setup.bufferFrames = std::max(wanted, period);
      setup.streamName = loopback ? "loopback" : "capture";
      // Where the consumer runs the stream's loop, it takes the packets itself.
      setup.takenOnDemand = conn->pumped();
      s_->captureStream = CaptureStream::open(conn, setup, &err);
      if (!s_->captureStream) return resultFromPulseError(err);
      s_->capture = true;
      s_->queue = &s_->captureStream->queue();
      s_->bufferFrames = setup.bufferFrames;
    } else {
      setup.device = device_.name;
      // Two device periods of buffer: the render side keeps a period and a quarter queued. A
      // stream with its own period asks for the buffer it names, and for requests of a period.
      setup.bufferFrames = std::max(wanted, 2 * period);
      // A caller that names a larger buffer than that keeps that much queued: with the latency
      // adjusted, the server would cut the length to twice the sink's latency and two requests,
      // and a sink that another client holds at a few milliseconds then leaves about half of a
      // 20 ms buffer (the caller could never queue what it asked for). PipeWire's pulse server
      // works in its quantum either way.
      setup.wholeLength = !world().pipewire() && !ownPeriod && wanted > 2 * period;
      // A stream with its own period is written as its client's packets come, whatever the
      // server asked for: requests every few periods are enough to follow what it played (the
      // timing updates fill in between), and each one is a wake-up. Their size also sets the
      // buffer, two requests and a period, of which the sink takes half a period ahead: eight
      // periods give a client that keeps a few of them queued room to queue more where its
      // packets come late (on a busy machine, up to 10 ms and more), at the same sink latency.
      if (ownPeriod) setup.requestFrames = kOwnPeriodRequestPeriods * period;
      setup.streamName = "playback";
      s_->renderStream = RenderStream::open(conn, setup, &err);
      if (!s_->renderStream) return resultFromPulseError(err);
      s_->bufferFrames = s_->renderStream->bufferFrames();
      s_->staging.assign(static_cast<std::size_t>(s_->bufferFrames) * s_->frameBytes, 0);
    }
    s_->initialized = true;
    return S_OK;
  }

  DeviceEntry device_;
  bool sink_;
  WAVEFORMATEXTENSIBLE mix_;
};

}  // namespace

IAudioClient* newEndpointClient(std::shared_ptr<World> world, DeviceEntry device, bool sink) {
  return new EndpointClient(std::move(world), std::move(device), sink);
}

}  // namespace korvane::audio::pulse
