// The simulated audio client: stream set-up (shared and exclusive rules, formats, periods),
// start, stop, reset, events, its services and its clock.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/audio/sim_state.h"

namespace korvane::audio::sim {

namespace {

// Turns a requested format and duration into a stream whose progress is computed from the clock.
// Initialize settles the kind, format, period and buffers; Start ties the stream's frame count to
// a position on the running timeline, and Stop brings that count up to date and ends the run.
// Reset needs a stopped stream. Render streams sync the device before their counters are read,
// while capture streams work from elapsed frames. The interface methods take the world's mutex
// themselves and ask check() for a scripted result; the clock methods at the end are reached
// through locked() and take no lock of their own.
class ClockService final : public ClientService<IAudioClock, IID_IAudioClock> {
 public:
  using ClientService::ClientService;
  HRESULT GetFrequency(UINT64* frequency) override {
    return locked(&AudioClient::clockFrequency, frequency);
  }
  HRESULT GetPosition(UINT64* position, UINT64* qpc) override {
    return locked(&AudioClient::clockPosition, position, qpc);
  }
  // Touches no stream state, so it needs no lock, unlike the two calls above.
  HRESULT GetCharacteristics(DWORD* characteristics) override {
    if (!characteristics) return E_POINTER;
    *characteristics = 0;
    return S_OK;
  }
};

}  // namespace

IAudioClock* newClockService(std::shared_ptr<World> world, AudioClient* client) {
  return new ClockService(std::move(world), client);
}

AudioClient::~AudioClient() {
  std::lock_guard lock(world().mutex);
  if (device) {
    if (started && kind == Kind::Render) {
      // A render stream destroyed while running ends as in Stop: the device is synced first, so
      // that the frame noted below is current.
      world().sync(*device, Clock::now());
      flushUnderrun();
    }
    if (started && kind == Kind::Render && device->recording)
      device->recording->note("{\"event\":\"stop\",\"frame\":" +
                              std::to_string(deviceFrameOf(elapsed) - device->recordingOrigin) +
                              "}");
    // The lists hold plain pointers, so the client has to leave them before its memory goes.
    auto& list = device->clients;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // Only the owner clears this; another client going away must not free a device that is held
    // exclusively.
    if (device->exclusiveOwner == this) device->exclusiveOwner = nullptr;
  }
  auto& all = world().clients;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

// The time at which the stream's next event is due, on the scale of timeOfPosition(); INFINITY
// means that it has none to wait for.
double AudioClient::nextEventSeconds() const {
  if (!started || !eventDriven || !event || periodFrames == 0) return INFINITY;
  // Render: the period taken at Start is signalled at once, then one at every boundary; capture:
  // a packet completes at every boundary.
  const std::int64_t boundary = kind == Kind::Render ? eventsSignalled : eventsSignalled + 1;
  // With startFrame 1000, periodFrames 480 and two events signalled, a render stream is due at
  // frame 1960 and a capture stream at 2440.
  const double position =
      static_cast<double>(startFrame) + static_cast<double>(boundary * periodFrames);
  // A little past the boundary, so that the position read at the event has reached it.
  return timeOfPosition(position) + 2e-6;
}

// Succeeds once per client. The share-mode branches judge the request, and the part after them
// stores the format and allocates the buffers. Each refusal returns before `initialized` is set,
// so the client can try again with other arguments.
HRESULT AudioClient::Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                const WAVEFORMATEX* fmt, LPCGUID) {
  std::lock_guard lock(world().mutex);
  if (initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (const HRESULT hr = check("Initialize"); FAILED(hr)) return hr;
  if (!fmt) return E_POINTER;
  const Sample s = sampleOf(*fmt);
  if (s == Sample::Other || fmt->nSamplesPerSec == 0) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  const bool loopback = (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
  const bool autoConvert = (streamFlags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0;
  REFERENCE_TIME defaultPeriod = world().setup.processLoopback.period;
  // Process loopback has a single period, which serves as default and minimum; a device replaces
  // both below.
  REFERENCE_TIME minimumPeriod = defaultPeriod;
  double drift = 0;
  if (processLoopback) {
    if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (!autoConvert &&
        !(s == Sample::Float32 && fmt->nChannels == 2 && fmt->nSamplesPerSec == 48000))
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    kind = Kind::ProcessLoopback;
    drift = world().setup.processLoopback.driftPpm;
  } else {
    const Device& d = *device;
    defaultPeriod = d.setup.defaultPeriod;
    minimumPeriod = d.setup.minimumPeriod;
    drift = d.setup.driftPpm;
    if (loopback && (d.setup.flow != eRender || shareMode != AUDCLNT_SHAREMODE_SHARED))
      return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    const WAVEFORMATEX& mix = d.mixFormat();
    if (shareMode == AUDCLNT_SHAREMODE_SHARED) {
      // Only sample kind, channel count and rate are compared with the mix;
      // AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM lets a shared stream differ in them.
      const bool isMix = s == sampleOf(mix) && fmt->nChannels == mix.nChannels &&
                         fmt->nSamplesPerSec == mix.nSamplesPerSec;
      if (!isMix && !autoConvert) return AUDCLNT_E_UNSUPPORTED_FORMAT;
      if (d.exclusiveOwner) return AUDCLNT_E_DEVICE_IN_USE;
    } else {
      if (shareMode != AUDCLNT_SHAREMODE_EXCLUSIVE) return E_INVALIDARG;
      const ExclusiveFormat* accepted = nullptr;
      // An exclusive stream keeps the mix's channel count and rate; the sample kind may differ,
      // but must be listed in the device's setup.
      if (fmt->nChannels == mix.nChannels && fmt->nSamplesPerSec == mix.nSamplesPerSec)
        for (const ExclusiveFormat& e : d.setup.exclusive)
          if (e.sample == s) accepted = &e;
      if (!accepted || accepted->supported != S_OK) return AUDCLNT_E_UNSUPPORTED_FORMAT;
      // A listed kind can be reported as supported and still be scripted to fail here with a code
      // of its own.
      if (FAILED(accepted->initialize)) return accepted->initialize;
      // Initialized render streams block exclusive use, shared ones included; capture and loopback
      // streams do not.
      for (const AudioClient* other : d.clients)
        if (other != this && other->initialized && other->kind == Kind::Render)
          return AUDCLNT_E_DEVICE_IN_USE;
      if (d.exclusiveOwner) return AUDCLNT_E_DEVICE_IN_USE;
      if ((streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && bufferDuration != periodicity)
        return AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL;
      REFERENCE_TIME period = periodicity != 0 ? periodicity : bufferDuration;
      if (period == 0) period = defaultPeriod;
      if (period < minimumPeriod) return AUDCLNT_E_INVALID_DEVICE_PERIOD;
      // REFERENCE_TIME counts units of 100 ns: 100000 of them (10 ms) at 48000 Hz give 100000 *
      // 48000 / 1e7 = 480 frames.
      const auto frames = static_cast<UINT32>(
          std::llround(static_cast<double>(period) * fmt->nSamplesPerSec / 1e7));
      if (d.setup.alignFrames > 1 && frames % d.setup.alignFrames != 0) {
        // Rounds up to the next multiple: 480 frames with alignFrames 128 give (3 + 1) * 128 =
        // 512. The value survives this failure so that GetBufferSize can report it.
        alignedFrames = (frames / d.setup.alignFrames + 1) * d.setup.alignFrames;
        return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
      }
      exclusive = true;
      // In exclusive mode the buffer is exactly one period long, so both sizes are equal.
      bufferFrames = frames;
      periodFrames = frames;
      latency = period;
    }
    kind = loopback ? Kind::Loopback : (d.setup.flow == eRender ? Kind::Render : Kind::Capture);
  }
  // cbSize bytes follow the basic structure and are copied with it; an extensible format keeps its
  // valid bits, channel mask and subformat there.
  format.assign(reinterpret_cast<const BYTE*>(fmt),
                reinterpret_cast<const BYTE*>(fmt) + sizeof(WAVEFORMATEX) + fmt->cbSize);
  sample = s;
  channels = fmt->nChannels;
  rate = fmt->nSamplesPerSec;
  blockAlign = fmt->nBlockAlign;
  // The rate against real time: a drift of 100 ppm turns 48000 into 48004.8 frames per second.
  // `rate` stays the nominal value.
  frameRate = rate * (1.0 + drift * 1e-6);
  eventDriven = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
  if (!exclusive) {
    // The product needs 64 bits: 48000 * 100000 is 4.8e9, and divided by 10'000'000 it gives 480
    // frames.
    periodFrames =
        static_cast<UINT32>(static_cast<std::int64_t>(rate) * defaultPeriod / 10'000'000);
    // A very low rate can round down to 0 frames, and the period is used as a divisor for packet
    // counts.
    if (periodFrames == 0) periodFrames = 1;
    const auto requested =
        static_cast<UINT32>(std::llround(static_cast<double>(bufferDuration) * rate / 1e7));
    // At least two periods: a requested duration of 0 with 480-frame periods gives a buffer of 960
    // frames.
    bufferFrames = std::max(requested, 2 * periodFrames);
    latency = defaultPeriod;
  }
  if (kind == Kind::Render) {
    // Counted in frames. The queue holds one float per channel and frame, while staging holds the
    // same number of frames in the client's own format.
    queueCapacity = exclusive ? 2 * static_cast<std::size_t>(bufferFrames) : bufferFrames;
    queue.assign(queueCapacity * static_cast<std::size_t>(channels), 0.0f);
    staging.assign(queueCapacity * blockAlign, 0);
  } else {
    // Both hold one period: captureGetBuffer mixes floats in scratch and converts them into
    // packet, the client's format.
    packet.assign(static_cast<std::size_t>(periodFrames) * blockAlign, 0);
    scratch.assign(static_cast<std::size_t>(periodFrames) * static_cast<std::size_t>(channels),
                   0.0f);
    if (kind == Kind::Capture || kind == Kind::Loopback)
      deviceSignal = std::make_unique<Signal>(device->setup.signal);
    World& w = world();
    // A loopback stream collects the sessions on its own device, a process loopback those on every
    // known device. Which of them are heard is decided anew for each packet, so states may change
    // while the stream runs. p and k are kept as indexes, so the world's process and session lists
    // must keep their order.
    for (std::size_t p = 0; p < w.processes.size(); ++p)
      for (std::size_t k = 0; k < w.processes[p].sessions.size(); ++k) {
        const SessionSetup& session = w.processes[p].sessions[k];
        const Device* on = w.deviceById(session.device);
        if (!on) continue;
        if (kind == Kind::Loopback && on != device) continue;
        if (kind == Kind::Capture) continue;
        sessionSignals.push_back({w.processes[p].pid, on->index, p, k, Signal(session.signal)});
      }
  }
  // Ownership is taken only here, after the last refusal, so that a failed call cannot leave the
  // device occupied.
  if (exclusive) device->exclusiveOwner = this;
  initialized = true;
  return S_OK;
}

HRESULT AudioClient::GetBufferSize(UINT32* frames) {
  std::lock_guard lock(world().mutex);
  if (!frames) return E_POINTER;
  if (lost) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (!initialized) {
    // After a refusal for alignment the client is still not initialized, but this call tells the
    // caller which size would have been accepted.
    if (alignedFrames == 0) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = alignedFrames;
    return S_OK;
  }
  if (const HRESULT hr = check("GetBufferSize"); FAILED(hr)) return hr;
  *frames = bufferFrames;
  return S_OK;
}

HRESULT AudioClient::GetStreamLatency(REFERENCE_TIME* value) {
  std::lock_guard lock(world().mutex);
  if (!value) return E_POINTER;
  if (const HRESULT hr = check("GetStreamLatency"); FAILED(hr)) return hr;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  *value = latency;
  return S_OK;
}

HRESULT AudioClient::GetCurrentPadding(UINT32* frames) {
  std::lock_guard lock(world().mutex);
  if (!frames) return E_POINTER;
  const HRESULT scripted = check("GetCurrentPadding");
  if (FAILED(scripted)) return scripted;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (kind == Kind::Render) {
    // Brings the device up to now first, so that `queued` no longer counts what has been played
    // since the last call.
    world().sync(*device, Clock::now());
    // A scripted AUDCLNT_S_BUFFER_EMPTY: the output has stalled and takes nothing, so the buffer
    // reads as full (while the device plays out what it holds, then silence).
    *frames = static_cast<UINT32>(scripted == AUDCLNT_S_BUFFER_EMPTY ? bufferFrames : queued);
    return S_OK;
  }
  UINT32 next = 0;
  // Called for its effect on packetsTaken: packets lost to an overflow are dropped before the
  // padding is counted. `next` itself is not used.
  if (const HRESULT hr = captureNextPacketSize(&next); FAILED(hr)) return hr;
  const std::int64_t produced = started ? elapsedAt(Clock::now()) : elapsedBeforeStart;
  *frames = static_cast<UINT32>(std::max<std::int64_t>(0, produced / periodFrames - packetsTaken) *
                                periodFrames);
  return S_OK;
}

HRESULT AudioClient::IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* fmt,
                                       WAVEFORMATEX** closest) {
  std::lock_guard lock(world().mutex);
  // Cleared before the first return, so that the caller never finds a stale pointer after a
  // failure.
  if (closest) *closest = nullptr;
  if (!fmt) return E_POINTER;
  if (const HRESULT hr = check("IsFormatSupported"); FAILED(hr)) return hr;
  const Sample s = sampleOf(*fmt);
  if (processLoopback)
    return s == Sample::Float32 && fmt->nChannels == 2 && fmt->nSamplesPerSec == 48000
               ? S_OK
               : AUDCLNT_E_UNSUPPORTED_FORMAT;
  const WAVEFORMATEX& mix = device->mixFormat();
  const bool sameShape =
      fmt->nChannels == mix.nChannels && fmt->nSamplesPerSec == mix.nSamplesPerSec;
  if (shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
    if (!sameShape || s == Sample::Other) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    // The answer is the scripted one for this sample kind, and it may itself be a failure code.
    for (const ExclusiveFormat& e : device->setup.exclusive)
      if (e.sample == s) return e.supported;
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  if (sameShape && s == sampleOf(mix)) return S_OK;
  // The nearest match is the mix format itself. S_FALSE says that the request was refused but a
  // suggestion was returned; without a place to put it, the call fails.
  if (!closest) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  *closest = copyWaveFormat(mix);
  return S_FALSE;
}

HRESULT AudioClient::GetMixFormat(WAVEFORMATEX** fmt) {
  std::lock_guard lock(world().mutex);
  if (!fmt) return E_POINTER;
  *fmt = nullptr;
  if (const HRESULT hr = check("GetMixFormat"); FAILED(hr)) return hr;
  if (processLoopback) {
    // Process loopback has no mix format of its own, as on Windows.
    return E_NOTIMPL;
  }
  *fmt = copyWaveFormat(device->mixFormat());
  return S_OK;
}

// Works before Initialize, since the periods come from the setup and not from the stream. Either
// pointer may be null.
HRESULT AudioClient::GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) {
  std::lock_guard lock(world().mutex);
  if (const HRESULT hr = check("GetDevicePeriod"); FAILED(hr)) return hr;
  const REFERENCE_TIME def =
      processLoopback ? world().setup.processLoopback.period : device->setup.defaultPeriod;
  const REFERENCE_TIME min = processLoopback ? def : device->setup.minimumPeriod;
  if (defaultPeriod) *defaultPeriod = def;
  if (minimumPeriod) *minimumPeriod = min;
  return S_OK;
}

HRESULT AudioClient::Start() {
  std::unique_lock lock(world().mutex);
  if (const HRESULT hr = check("Start"); FAILED(hr)) return hr;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (started) return AUDCLNT_E_NOT_STOPPED;
  // An event-driven stream needs SetEventHandle between Initialize and Start.
  if (eventDriven && !event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
  // A single reading of the clock serves the whole call, so that both syncs and the start frame
  // agree.
  const Clock::time_point now = Clock::now();
  // The device is brought up to now while this stream still counts as stopped.
  if (kind == Kind::Render) world().sync(*device, now);
  startFrame = static_cast<std::int64_t>(std::floor(streamPosition(now)));
  pullsThisStart = 0;
  // A render stream carries on from the frames it has played. A capture stream keeps the count
  // left by Stop, and from its second start on the next packet it mixes is flagged, because the
  // time in between was not captured.
  if (kind == Kind::Render)
    elapsedBeforeStart = elapsed;
  else if (everStarted)
    discontinuity = true;
  // Makes streamOrigin + n the timeline position of stream frame n: a start at 10000 with 480
  // frames already counted gives 9520, so frame 480 falls on 10000.
  streamOrigin = startFrame - elapsedBeforeStart;
  eventsSignalled = 0;
  started = true;
  if (kind == Kind::Render && device->setup.record.size()) {
    Device& d = *device;
    // The recording belongs to the device and is opened by the first render stream that starts;
    // later starts reuse it. Once recordingError holds a text, opening is not tried again.
    if (!d.recording && d.recordingError.empty()) {
      auto recording = std::make_unique<Recording>();
      if (recording->open(d.setup.record, d.channels, d.rate, d.recordingError)) {
        d.recording = std::move(recording);
        d.recordingOrigin = deviceFrameOf(0);
        // Recording cannot begin before what the device has already synced, so the origin moves up
        // to that frame. The frame numbers in the notes are counted from it.
        d.recordedTo = std::max(d.recordingOrigin, d.syncedTo);
        d.recordingOrigin = d.recordedTo;
        char line[256];
        std::snprintf(
            line, sizeof line,
            "{\"event\":\"origin\",\"qpc\":%lld,\"rate\":%u,\"channels\":%d,\"driftPpm\":%.17g}",
            static_cast<long long>(
                world().qpcAt(static_cast<double>(d.recordingOrigin) / d.frameRate)),
            d.rate, d.channels, d.setup.driftPpm);
        d.recording->note(line);
      } else {
        std::fprintf(stderr, "error: simulated world: %s\n", d.recordingError.c_str());
      }
    }
    // Also reached by later starts on the same device, so each start gets its own note.
    if (d.recording) {
      char line[320];
      std::snprintf(
          line, sizeof line,
          "{\"event\":\"start\",\"frame\":%lld,\"qpc\":%lld,\"exclusive\":%s,\"format\":\"%s\","
          "\"rate\":%u,\"channels\":%d}",
          static_cast<long long>(deviceFrameOf(elapsed) - d.recordingOrigin),
          static_cast<long long>(world().qpcAt(timeOfPosition(static_cast<double>(startFrame)))),
          exclusive ? "true" : "false", sampleName(sample), rate, channels);
      d.recording->note(line);
    }
  }
  everStarted = true;
  // The same instant again, now with the stream started, so that its first period is taken at
  // Start.
  if (kind == Kind::Render) world().sync(*device, now);
  // The stream's events are due from now on, so whoever waits on `wake` has to work out the next
  // one again.
  world().wake.notify_all();
  return S_OK;
}

HRESULT AudioClient::Stop() {
  std::lock_guard lock(world().mutex);
  if (lost) {
    // The stream is gone either way; it is no longer signalled.
    started = false;
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  if (const HRESULT hr = check("Stop"); FAILED(hr)) return hr;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (!started) return S_FALSE;
  const Clock::time_point now = Clock::now();
  if (kind == Kind::Render) {
    // Synced while the stream still counts as started, so that `elapsed` includes the last stretch
    // before the stop is noted.
    world().sync(*device, now);
    flushUnderrun();
    if (device->recording)
      device->recording->note("{\"event\":\"stop\",\"frame\":" +
                              std::to_string(deviceFrameOf(elapsed) - device->recordingOrigin) +
                              "}");
  } else {
    // Packets completed before the stop stay readable.
    elapsedBeforeStart = elapsedAt(now);
  }
  started = false;
  return S_OK;
}

HRESULT AudioClient::Reset() {
  std::lock_guard lock(world().mutex);
  if (const HRESULT hr = check("Reset"); FAILED(hr)) return hr;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (started) return AUDCLNT_E_NOT_STOPPED;
  queued = 0;
  queueHead = 0;
  // Gives up a packet that was handed out but not released, so that GetBuffer is accepted again.
  holding = false;
  cachedPacket = -1;
  return S_OK;
}

HRESULT AudioClient::SetEventHandle(HANDLE handle) {
  std::lock_guard lock(world().mutex);
  if (const HRESULT hr = check("SetEventHandle"); FAILED(hr)) return hr;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (!eventDriven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
  if (!handle) return E_INVALIDARG;
  event = handle;
  return S_OK;
}

HRESULT AudioClient::GetService(REFIID iid, void** service) {
  if (!service) return E_POINTER;
  *service = nullptr;
  {
    // The block ends the lock before a service is made; the service then takes the mutex for each
    // forwarded call.
    std::lock_guard lock(world().mutex);
    if (const HRESULT hr = check("GetService"); FAILED(hr)) return hr;
    if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  }
  if (iid == IID_IAudioRenderClient) {
    // Render and capture services must match the stream's direction; the clock below is open to
    // both.
    if (kind != Kind::Render) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    *service = newRenderService(worldPtr(), this);
    return S_OK;
  }
  if (iid == IID_IAudioCaptureClient) {
    if (kind == Kind::Render) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    *service = newCaptureService(worldPtr(), this);
    return S_OK;
  }
  if (iid == IID_IAudioClock) {
    *service = newClockService(worldPtr(), this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT AudioClient::SetClientProperties(const AudioClientProperties* properties) {
  std::lock_guard lock(world().mutex);
  if (!properties) return E_POINTER;
  if (const HRESULT hr = check("SetClientProperties"); FAILED(hr)) return hr;
  // The options have to be set before Initialize.
  if (initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (properties->cbSize != sizeof(AudioClientProperties)) return E_INVALIDARG;
  // Only the raw bit is looked at; other options are accepted without effect here.
  rawGranted = (properties->Options & AUDCLNT_STREAMOPTIONS_RAW) != 0;
  return S_OK;
}

// The frequency is the nominal rate because clockPosition counts frames: position / frequency
// gives seconds of stream time, so 24000 at 48000 is half a second.
HRESULT AudioClient::clockFrequency(UINT64* frequency) {
  if (!frequency) return E_POINTER;
  if (const HRESULT hr = check("GetFrequency"); FAILED(hr)) return hr;
  *frequency = rate;
  return S_OK;
}

HRESULT AudioClient::clockPosition(UINT64* position, UINT64* qpc) {
  if (!position) return E_POINTER;
  if (const HRESULT hr = check("GetPosition"); FAILED(hr)) return hr;
  // The position and the qpc value come from this one reading, so the pair describes the same
  // instant.
  const Clock::time_point now = Clock::now();
  if (kind == Kind::Render) {
    world().sync(*device, now);
    *position = playedAt(now);
  } else {
    *position = static_cast<UINT64>(started ? elapsedAt(now) : elapsedBeforeStart);
  }
  if (qpc) *qpc = static_cast<UINT64>(world().qpcAt(world().seconds(now)));
  return S_OK;
}

}  // namespace korvane::audio::sim
