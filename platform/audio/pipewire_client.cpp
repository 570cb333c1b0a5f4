// The audio client of an endpoint on the pipewire back end, and its capture, render and clock
// services: shared-mode record (a source, or a sink's monitor for loopback) and playback streams
// as native PipeWire streams. The streaming calls take no lock; the set-up calls take the
// client's mutex.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/audio/pipewire_world.h"
#include "platform/audio/pulse_formats.h"

namespace korvane::audio::pipewire {

std::uint32_t periodFrames(std::uint32_t rate) {
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(128ull * rate / 48000), 16);
}

namespace {

template <class Interface>
using Object = korvane::audio::Object<Interface, pulse::World>;

// The wait of the thread on a route's capture event. While the capture runs and holds the
// connection's claim, that thread runs the data loop while it waits, so that the capture's cycle
// reaches it, and its write triggers the render side, without another thread's wake-up. Else it
// lets go of the loop and sleeps until the event is signalled.
struct LoopWait {
  std::shared_ptr<Connection> conn;
  std::atomic<bool> running{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;

  void run(std::chrono::steady_clock::time_point deadline) {
    if (running.load(std::memory_order_acquire)) {
      conn->runDataLoop(deadline);
      return;
    }
    conn->releaseDataLoop();
    std::unique_lock lock(mutex);
    changed.wait_until(lock, deadline, [this] { return woken; });
    woken = false;
  }
  void wake() {
    if (running.load(std::memory_order_acquire)) conn->wakeDataLoop();
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    changed.notify_all();
  }
};

// What the client and its services share.
struct StreamState {
  std::mutex mutex;  // set-up calls only, never the streaming calls
  std::atomic<bool> initialized{false};
  bool started = false;
  bool capture = false;
  bool eventDriven = false;
  HANDLE event = nullptr;
  WAVEFORMATEX format{};
  std::uint32_t frameBytes = 0;
  std::uint32_t bufferFrames = 0;
  std::uint32_t periodFrames = 0;
  std::unique_ptr<Stream> stream;
  std::vector<std::uint8_t> staging;  // render: the buffer GetBuffer hands out
  std::uint32_t staged = 0;           // render: frames handed out by the last GetBuffer
  // Capture of a route: the wait attached to the event, and whether it holds the claim.
  std::shared_ptr<LoopWait> loopWait;
  HANDLE loopWaitEvent = nullptr;
  bool runsLoop = false;

  bool lost() const { return stream && stream->lost(); }

  // Once the capture of a route has started (its render side is started before it, as the relay
  // starts a route), the thread that waits on its event runs the data loop (one such thread per
  // connection).
  void claimLoop() {
    if (!capture || !event || !stream) return;
    const std::shared_ptr<Connection>& conn = stream->connection();
    if (conn->routes() == 0 || !conn->claimLoopRunner()) return;
    if (loopWaitEvent != event) {
      dropLoopWait();
      auto wait = std::make_shared<LoopWait>();
      wait->conn = conn;
      auto pump = std::make_shared<EventPump>();
      pump->run = [wait](std::chrono::steady_clock::time_point deadline) { wait->run(deadline); };
      pump->wake = [wait] { wait->wake(); };
      if (!setEventPump(event, std::move(pump))) {
        conn->unclaimLoopRunner();
        return;
      }
      loopWait = std::move(wait);
      loopWaitEvent = event;
    }
    loopWait->running.store(true, std::memory_order_release);
    runsLoop = true;
  }
  // The waiting thread lets go of the loop at its next wait (or now, when it is this thread).
  void unclaimLoop() {
    if (!runsLoop) return;
    runsLoop = false;
    loopWait->running.store(false, std::memory_order_release);
    loopWait->conn->unclaimLoopRunner();
    loopWait->conn->wakeDataLoop();
    loopWait->wake();
    loopWait->conn->releaseDataLoop();
  }
  void dropLoopWait() {
    unclaimLoop();
    if (loopWaitEvent) setEventPump(loopWaitEvent, nullptr);
    loopWaitEvent = nullptr;
    loopWait.reset();
  }
};

// The speaker mask of a format; 0 when it names none.
std::uint32_t channelMaskOf(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_EXTENSIBLE || f.cbSize < 22) return 0;
  return reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).dwChannelMask;
}

// Rounded up, so that the callers' frames from the time (rounded down) are the frames again.
REFERENCE_TIME framesTo100ns(std::uint64_t frames, std::uint32_t rate) {
  return static_cast<REFERENCE_TIME>((frames * 10000000ull + rate - 1) / rate);
}

class CaptureService final
    : public Service<IAudioCaptureClient, IID_IAudioCaptureClient, pulse::World, IUnknown> {
 public:
  CaptureService(std::shared_ptr<pulse::World> w, std::shared_ptr<StreamState> s, IUnknown* owner)
      : Service(std::move(w), owner), s_(std::move(s)) {}
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition) override {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    const std::uint8_t* d = nullptr;
    std::uint32_t n = 0, f = 0;
    std::uint64_t qpc = 0, pos = 0;
    if (!s_->stream->queue().front(&d, &n, &f, &qpc, &pos)) return AUDCLNT_S_BUFFER_EMPTY;
    *data = const_cast<BYTE*>(d);
    *frames = n;
    *flags = f;
    if (devicePosition) *devicePosition = pos;
    if (qpcPosition) *qpcPosition = qpc;
    held_ = n;
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames) override {
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (frames == 0) return S_OK;
    if (frames != held_) return AUDCLNT_E_INVALID_SIZE;
    held_ = 0;
    s_->stream->queue().pop();
    s_->stream->packetTaken();
    return S_OK;
  }
  HRESULT GetNextPacketSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    *frames = 0;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    *frames = s_->stream->queue().nextFrames();
    return S_OK;
  }

 private:
  std::shared_ptr<StreamState> s_;
  std::uint32_t held_ = 0;
};

class RenderService final
    : public Service<IAudioRenderClient, IID_IAudioRenderClient, pulse::World, IUnknown> {
 public:
  RenderService(std::shared_ptr<pulse::World> w, std::shared_ptr<StreamState> s, IUnknown* owner)
      : Service(std::move(w), owner), s_(std::move(s)) {}
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    const std::uint32_t padding = s_->stream->padding();
    const std::uint32_t room = s_->bufferFrames > padding ? s_->bufferFrames - padding : 0;
    if (frames > room) return AUDCLNT_E_BUFFER_TOO_LARGE;
    s_->staged = frames;
    *data = s_->staging.data();
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (frames > s_->staged) return AUDCLNT_E_INVALID_SIZE;
    s_->staged = 0;
    if (frames == 0) return S_OK;
    const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
    if (!s_->stream->write(silent ? nullptr : s_->staging.data(), frames))
      return s_->lost() ? AUDCLNT_E_DEVICE_INVALIDATED : AUDCLNT_E_BUFFER_TOO_LARGE;
    return S_OK;
  }

 private:
  std::shared_ptr<StreamState> s_;
};

// Render: the time the graph has played of what was written; capture: the time of the frames
// handed out so far. In microseconds.
class ClockService final : public Service<IAudioClock, IID_IAudioClock, pulse::World, IUnknown> {
 public:
  ClockService(std::shared_ptr<pulse::World> w, std::shared_ptr<StreamState> s, IUnknown* owner)
      : Service(std::move(w), owner), s_(std::move(s)) {}
  HRESULT GetFrequency(UINT64* frequency) override {
    if (!frequency) return E_POINTER;
    *frequency = 1000000;
    return S_OK;
  }
  HRESULT GetPosition(UINT64* position, UINT64* qpcPosition) override {
    if (!position) return E_POINTER;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    std::uint64_t frames = 0, qpc = 0;
    if (s_->capture) {
      qpc = static_cast<std::uint64_t>(performanceCounterNow());
      std::uint32_t n = 0;
      if (!s_->stream->queue().front(nullptr, &n, nullptr, nullptr, &frames)) return E_FAIL;
    } else if (!s_->stream->position(&frames, &qpc)) {
      return E_FAIL;  // no cycle yet
    }
    *position = frames * 1000000ull / s_->format.nSamplesPerSec;
    if (qpcPosition) *qpcPosition = qpc;
    return S_OK;
  }
  HRESULT GetCharacteristics(DWORD* characteristics) override {
    if (!characteristics) return E_POINTER;
    *characteristics = 0;
    return S_OK;
  }

 private:
  std::shared_ptr<StreamState> s_;
};

class EndpointClient final : public Object<IAudioClient> {
 public:
  EndpointClient(std::shared_ptr<World> w, pulse::DeviceEntry d, bool sink)
      : Object(w), pw_(std::move(w)), device_(std::move(d)), sink_(sink) {
    mix_ = pulse::mixFormatOf(device_);
  }
  ~EndpointClient() override {
    std::lock_guard lock(s_->mutex);
    s_->dropLoopWait();
    if (s_->stream) s_->stream->setNotify(nullptr);
  }

  // IAudioClient2 (RAW) is not answered: the graph has no such mode.
  bool answers(REFIID iid) const override { return iid == IID_IAudioClient; }

  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    if (!format) return E_POINTER;
    *format = copyWaveFormat(mix_.Format);
    return *format ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
    const std::uint32_t rate = mix_.Format.nSamplesPerSec ? mix_.Format.nSamplesPerSec : 48000;
    const REFERENCE_TIME p = framesTo100ns(periodFrames(rate), rate);
    if (defaultPeriod) *defaultPeriod = p;
    if (minimumPeriod) *minimumPeriod = p;
    return S_OK;
  }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                            WAVEFORMATEX** closest) override {
    if (closest) *closest = nullptr;
    if (!format) return E_POINTER;
    if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (pulse::sameFormat(*format, mix_.Format)) return S_OK;
    if (sampleFormatOf(*format) == 0 || format->nChannels == 0 ||
        format->nChannels > PA_CHANNELS_MAX)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (closest) *closest = copyWaveFormat(mix_.Format);
    return S_FALSE;
  }
  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME bufferDuration,
                     REFERENCE_TIME, const WAVEFORMATEX* format, LPCGUID) override;
  HRESULT GetBufferSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    *frames = s_->bufferFrames;
    return S_OK;
  }
  HRESULT GetStreamLatency(REFERENCE_TIME* latency) override {
    if (!latency) return E_POINTER;
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    // A period queued, and the graph's delay to or from the device.
    *latency =
        framesTo100ns(s_->periodFrames + s_->stream->delayFrames(), s_->format.nSamplesPerSec);
    return S_OK;
  }
  HRESULT GetCurrentPadding(UINT32* frames) override {
    if (!frames) return E_POINTER;
    *frames = 0;
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s_->capture)
      *frames = static_cast<UINT32>(
          std::min<std::uint64_t>(s_->stream->queue().queuedFrames(), 0xFFFFFFFFu));
    else
      *frames = s_->stream->padding();
    return S_OK;
  }
  HRESULT SetEventHandle(HANDLE event) override {
    if (!event) return E_INVALIDARG;
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (!s_->eventDriven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    if (event != s_->loopWaitEvent) s_->dropLoopWait();
    s_->event = event;
    if (s_->started) {
      s_->stream->setNotify(event);
      s_->claimLoop();
    }
    return S_OK;
  }
  HRESULT Start() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s_->eventDriven && !s_->event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    if (s_->started) return AUDCLNT_E_NOT_STOPPED;
    s_->stream->setNotify(s_->event);
    if (!s_->stream->start()) {
      s_->stream->setNotify(nullptr);
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    s_->started = true;
    s_->claimLoop();
    // A started render stream wants data at once.
    if (!s_->capture && s_->event) SetEvent(s_->event);
    return S_OK;
  }
  HRESULT Stop() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    // The event is let go first: once Stop returns the caller may close it.
    s_->stream->setNotify(nullptr);
    s_->unclaimLoop();
    if (s_->lost()) {
      s_->started = false;
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    if (!s_->started) return S_FALSE;
    s_->started = false;
    s_->stream->stop();
    return S_OK;
  }
  HRESULT Reset() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->started) return AUDCLNT_E_NOT_STOPPED;
    if (s_->capture)
      while (s_->stream->queue().nextFrames()) s_->stream->queue().pop();
    return S_OK;
  }
  HRESULT GetService(REFIID iid, void** service) override {
    if (!service) return E_POINTER;
    *service = nullptr;
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (iid == IID_IAudioCaptureClient) {
      if (!s_->capture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *service = new CaptureService(worldPtr(), s_, this);
      return S_OK;
    }
    if (iid == IID_IAudioRenderClient) {
      if (s_->capture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *service = new RenderService(worldPtr(), s_, this);
      return S_OK;
    }
    if (iid == IID_IAudioClock) {
      *service = new ClockService(worldPtr(), s_, this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  std::shared_ptr<World> pw_;
  pulse::DeviceEntry device_;
  bool sink_;
  WAVEFORMATEXTENSIBLE mix_;
  std::shared_ptr<StreamState> s_ = std::make_shared<StreamState>();
};

HRESULT EndpointClient::Initialize(AUDCLNT_SHAREMODE mode, DWORD flags,
                                   REFERENCE_TIME bufferDuration, REFERENCE_TIME,
                                   const WAVEFORMATEX* format, LPCGUID) {
  if (!format) return E_POINTER;
  std::lock_guard lock(s_->mutex);
  if (s_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
  if (mode != AUDCLNT_SHAREMODE_SHARED) return E_INVALIDARG;
  const bool loopback = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
  if (loopback && !sink_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  const std::uint32_t sampleFormat = sampleFormatOf(*format);
  if (sampleFormat == 0 || format->nChannels == 0 || format->nChannels > PA_CHANNELS_MAX ||
      format->nSamplesPerSec == 0)
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  if (!pulse::sameFormat(*format, mix_.Format) && !(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM))
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  auto conn = pw_->streams();
  if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;

  const std::uint32_t rate = format->nSamplesPerSec;
  const std::uint32_t period = periodFrames(rate);
  const auto wanted =
      static_cast<std::uint32_t>(std::max<REFERENCE_TIME>(bufferDuration, 0) * rate / 10000000);
  StreamSetup setup;
  setup.capture = !sink_ || loopback;
  setup.target = device_.name;
  setup.captureSink = loopback;
  setup.format = sampleFormat;
  setup.rate = rate;
  setup.channels = format->nChannels;
  setup.channelMask = channelMaskOf(*format);
  setup.frameBytes = format->nBlockAlign;
  setup.latencyFrames = period;
  setup.queueFrames = std::max(wanted, period);
  setup.name = loopback ? "loopback" : setup.capture ? "capture" : "playback";
  std::string error;
  s_->stream = Stream::open(conn, setup, &error);
  if (!s_->stream)
    return conn->connected() ? AUDCLNT_E_DEVICE_INVALIDATED : AUDCLNT_E_SERVICE_NOT_RUNNING;
  s_->format = *format;
  s_->format.cbSize = 0;
  s_->frameBytes = format->nBlockAlign;
  s_->periodFrames = period;
  s_->capture = setup.capture;
  s_->eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
  if (setup.capture) {
    s_->bufferFrames = setup.queueFrames;
  } else {
    // Padding counts only what is queued beyond the next quantum: two periods of it are room
    // enough at any quantum (the ring behind it holds the largest quantum and more).
    s_->bufferFrames = 2 * period;
    s_->staging.assign(static_cast<std::size_t>(s_->bufferFrames) * s_->frameBytes, 0);
  }
  s_->initialized = true;
  return S_OK;
}

}  // namespace

IAudioClient* newEndpointClient(std::shared_ptr<World> world, pulse::DeviceEntry device,
                                bool sink) {
  return new EndpointClient(std::move(world), std::move(device), sink);
}

IAudioClient* World::newStreamClient(const pulse::DeviceEntry& device, bool sink) {
  return newEndpointClient(std::static_pointer_cast<World>(shared_from_this()), device, sink);
}

std::shared_ptr<Connection> World::streams(std::string* error) {
  std::lock_guard lock(mutex_);
  if (!conn_ || !conn_->connected()) conn_ = Connection::open(error);
  return conn_;
}

}  // namespace korvane::audio::pipewire

std::shared_ptr<korvane::audio::AudioBackend> korvane::audio::openPipewireBackend(
    std::string& error) {
  auto world = std::make_shared<pipewire::World>();
  std::string text;
  if (!world->connection(&text)) {
    error = text.empty() ? "cannot connect to the sound server" : text;
    return nullptr;
  }
  if (!world->pipewire()) {
    error = "the sound server is not PipeWire's";
    return nullptr;
  }
  if (!world->streams(&text)) {
    error = text;
    return nullptr;
  }
  return world;
}
