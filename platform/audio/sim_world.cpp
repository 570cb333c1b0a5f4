// The simulated audio world: its objects, clocks, streams, events and recordings.
//
// Everything runs in real time against the steady clock. A device's clock runs at its rate times
// (1 + drift); stream positions, packet stamps and event times are all derived from it, so
// nothing depends on how often the callers poll. One thread per world (the ticker) signals stream
// events at period boundaries, applies timed world events, completes process-loopback
// activations and keeps the recordings written.
#include "platform/audio/sim_world.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "platform/audio/sim_internal.h"
#include "platform/audio/sim_recording.h"
#include "platform/base/realtime_thread.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

class World;
class Client;

// ---------------------------------------------------------------------------------------------
// Runtime state

struct Device {
  DeviceSetup setup;
  int index = 0;
  DWORD state = DEVICE_STATE_ACTIVE;
  std::vector<Fault> faults;
  float volume = 1.0f;
  bool muted = false;
  std::vector<Client*> clients;  // every audio client activated on the device
  Client* exclusiveOwner = nullptr;

  // Device-rate mix of this program's render streams (a ring of recent frames), for loopback
  // capture and for the recording.
  int channels = 2;
  std::uint32_t rate = 48000;
  double frameRate = 48000;  // frames per second of the device clock (rate x (1 + drift))
  std::vector<float> mix;
  std::int64_t mixFrames = 0;
  std::int64_t mixBase = 0;    // oldest frame the mix holds; it reaches half its size ahead
  std::int64_t syncedTo = -1;  // the present at the latest sync: frames before it are final
  float* mixFrame(std::int64_t frame) {
    return &mix[static_cast<std::size_t>((((frame % mixFrames) + mixFrames) % mixFrames) *
                                         channels)];
  }
  std::unique_ptr<Recording> recording;
  std::int64_t recordingOrigin = 0;  // device frame of the recording's frame 0
  std::int64_t recordedTo = 0;
  std::string recordingError;

  const WAVEFORMATEX& mixFormat() const {
    return *reinterpret_cast<const WAVEFORMATEX*>(setup.mixFormat.data());
  }
};

struct PendingActivation {
  IActivateAudioInterfaceCompletionHandler* handler = nullptr;
  IActivateAudioInterfaceAsyncOperation* operation = nullptr;
};

bool faultMatches(const Fault& f, const char* call, const char* qualified) {
  return f.call == "*" || f.call == call || (qualified && f.call == qualified);
}

// Takes a matching fault: its code, or S_OK.
HRESULT takeFault(std::vector<Fault>& faults, const char* call, const char* qualified = nullptr) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!faultMatches(*it, call, qualified)) continue;
    const HRESULT code = it->code;
    if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
    return code;
  }
  return S_OK;
}

class World {
 public:
  explicit World(WorldSetup s) : setup(std::move(s)), t0(Clock::now()) {
    for (std::size_t i = 0; i < setup.devices.size(); ++i) {
      auto d = std::make_unique<Device>();
      d->setup = setup.devices[i];
      d->index = static_cast<int>(i);
      d->state = d->setup.state;
      d->faults = d->setup.faults;
      d->volume = d->setup.volume;
      d->muted = d->setup.muted;
      const WAVEFORMATEX& f = d->mixFormat();
      d->channels = f.nChannels;
      d->rate = f.nSamplesPerSec;
      d->frameRate = d->rate * (1.0 + d->setup.driftPpm * 1e-6);
      devices.push_back(std::move(d));
    }
    for (auto& flow : defaults)
      for (int& role : flow) role = -1;
    for (const auto& d : devices)
      for (int role = 0; role < 3; ++role)
        if (d->setup.defaultFor[role] && d->state == DEVICE_STATE_ACTIVE)
          defaults[d->setup.flow][role] = d->index;
    processes = setup.processes;
    events = setup.events;
    std::stable_sort(events.begin(), events.end(),
                     [](const EventSetup& a, const EventSetup& b) { return a.at < b.at; });
    loopbackFaults = setup.processLoopback.faults;
  }

  // Seconds of the steady clock since the world opened.
  double seconds(Clock::time_point t) const {
    return std::chrono::duration<double>(t - t0).count();
  }
  // The performance counter (100-ns units) at a time given in world seconds.
  std::int64_t qpcAt(double worldSeconds) const {
    const auto origin =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    return (origin + static_cast<std::int64_t>(std::llround(worldSeconds * 1e9))) / 100;
  }

  Device* deviceById(LPCWSTR id) {
    if (!id) return nullptr;
    for (auto& d : devices)
      if (d->setup.id == id) return d.get();
    return nullptr;
  }
  Device* deviceById(const std::string& id) {
    for (auto& d : devices)
      if (d->setup.idUtf8 == id) return d.get();
    return nullptr;
  }

  // Brings the device's mix and recording up to the present.
  void sync(Device& d, Clock::time_point now);
  // Applies an event; the notifications it causes are appended to calls (run them unlocked).
  bool apply(const SimEvent& e, std::vector<std::function<void()>>& calls, std::string& error);
  void loseClients(Device& d);
  std::vector<std::function<void()>> notifyAll(
      const std::function<void(IMMNotificationClient*)>& call);

  std::mutex mutex;
  WorldSetup setup;
  Clock::time_point t0;
  std::vector<std::unique_ptr<Device>> devices;
  int defaults[2][3];
  std::vector<ProcessSetup> processes;
  std::vector<EventSetup> events;  // not yet applied, in time order
  std::vector<Fault> loopbackFaults;
  std::vector<IMMNotificationClient*> notificationClients;
  std::vector<Client*> clients;
  std::vector<PendingActivation> activations;
  std::vector<IActivateAudioInterfaceCompletionHandler*> abandoned;  // never completed
  std::atomic<long> objects{0};
  std::condition_variable wake;
  bool stopping = false;
};

// Counts an object of the world for as long as it lives.
class Counted {
 public:
  explicit Counted(std::shared_ptr<World> w) : world(std::move(w)) { world->objects.fetch_add(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { world->objects.fetch_sub(1); }
  std::shared_ptr<World> world;
};

// Reference counting and QueryInterface for a class that implements one interface chain.
template <class Interface>
class Object : public Interface {
 public:
  explicit Object(std::shared_ptr<World> w) : counted_(std::move(w)) {}
  virtual ~Object() = default;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || answers(iid)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  World& world() { return *counted_.world; }
  std::shared_ptr<World> worldPtr() { return counted_.world; }

 protected:
  virtual bool answers(REFIID iid) = 0;

 private:
  Counted counted_;
  std::atomic<ULONG> refs_{1};
};

wchar_t* taskText(const std::wstring& s) {
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::wmemcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Audio client

enum class Kind { None, Render, Capture, Loopback, ProcessLoopback };

struct SessionSignal {
  DWORD pid;
  int device;
  std::size_t process;
  std::size_t session;
  Signal signal;
};

class Client final : public Object<IAudioClient2> {
 public:
  Client(std::shared_ptr<World> w, Device* d) : Object(std::move(w)), device(d) {}
  Client(std::shared_ptr<World> w, DWORD pid, bool include)
      : Object(std::move(w)), processLoopback(true), targetPid(pid), includeTree(include) {}
  ~Client() override;

  // IAudioClient
  HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                     REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                     LPCGUID sessionGuid) override;
  HRESULT GetBufferSize(UINT32* frames) override;
  HRESULT GetStreamLatency(REFERENCE_TIME* latency) override;
  HRESULT GetCurrentPadding(UINT32* frames) override;
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                            WAVEFORMATEX** closest) override;
  HRESULT GetMixFormat(WAVEFORMATEX** format) override;
  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT Reset() override;
  HRESULT SetEventHandle(HANDLE event) override;
  HRESULT GetService(REFIID iid, void** service) override;
  HRESULT SetClientProperties(const AudioClientProperties* properties) override;

  // Services (called with the world locked by the service objects).
  HRESULT renderGetBuffer(UINT32 frames, BYTE** data);
  HRESULT renderReleaseBuffer(UINT32 frames, DWORD flags);
  HRESULT captureGetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                           UINT64* qpcPosition);
  HRESULT captureReleaseBuffer(UINT32 frames);
  HRESULT captureNextPacketSize(UINT32* frames);
  HRESULT clockPosition(UINT64* position, UINT64* qpc);
  HRESULT clockFrequency(UINT64* frequency);

  // Stream position (frames at the stream rate, fractional) at a time.
  double streamPosition(Clock::time_point t) { return world().seconds(t) * frameRate; }
  // World seconds at which the stream reaches a position.
  double timeOfPosition(double position) const { return position / frameRate; }
  // Frames the device has taken (render) or produced (capture) since Start, at a time.
  std::int64_t elapsedAt(Clock::time_point t) {
    const auto q = static_cast<std::int64_t>(std::floor(streamPosition(t)));
    return std::max<std::int64_t>(0, q - startFrame) + elapsedBeforeStart;
  }
  // Moves played frames of a render stream into the device mix, up to the present.
  void advanceRender(Clock::time_point now, std::int64_t mixLow, std::int64_t mixHigh);
  // Data frames of a render stream played by a time.
  std::uint64_t playedAt(Clock::time_point now);
  void noteUnderrun(std::int64_t streamFrame, std::int64_t frames);
  void flushUnderrun();
  std::int64_t deviceFrameOf(std::int64_t streamFrame) const;
  // Next event time in world seconds (infinity when none is due).
  double nextEventSeconds() const;

  bool answers(REFIID iid) override {
    return iid == IID_IAudioClient || (iid == IID_IAudioClient2 && device && device->setup.raw);
  }

  HRESULT check(const char* call, const char* qualified = nullptr) {
    if (lost) return AUDCLNT_E_DEVICE_INVALIDATED;
    std::vector<Fault>& faults = processLoopback ? world().loopbackFaults : device->faults;
    return takeFault(faults, call, qualified);
  }

  Device* device = nullptr;
  bool processLoopback = false;
  DWORD targetPid = 0;
  bool includeTree = true;
  bool lost = false;
  bool rawGranted = false;

  Kind kind = Kind::None;
  bool initialized = false;
  bool exclusive = false;
  bool eventDriven = false;
  std::vector<BYTE> format;
  Sample sample = Sample::Other;
  int channels = 0;
  std::uint32_t rate = 0;
  double frameRate = 0;  // stream frames per second of the device clock
  std::uint32_t blockAlign = 0;
  UINT32 bufferFrames = 0;
  UINT32 periodFrames = 0;
  UINT32 alignedFrames = 0;  // answer of GetBufferSize after an alignment refusal
  REFERENCE_TIME latency = 0;
  HANDLE event = nullptr;
  bool started = false;
  std::int64_t startFrame = 0;          // stream position of the latest Start (whole frames)
  std::int64_t elapsedBeforeStart = 0;  // frames taken before the latest Start
  std::int64_t eventsSignalled = 0;     // period events since the latest Start

  // Render
  std::vector<float> queue;  // ring of written frames not yet played
  std::size_t queueCapacity = 0;
  std::size_t queueHead = 0;
  std::size_t queued = 0;
  std::vector<BYTE> staging;
  bool bufferOut = false;
  UINT32 bufferOutFrames = 0;
  std::int64_t elapsed = 0;         // stream frames the device has taken (data and silence)
  std::int64_t pullsThisStart = 0;  // periods taken since the latest Start
  std::uint64_t pulledData = 0;     // data frames taken
  std::int64_t lastPullStart = 0;   // stream frame where the latest period taken begins
  std::uint64_t lastPullData = 0;   // data frames in it
  std::int64_t underrunStart = -1;
  std::int64_t underrunFrames = 0;
  std::int64_t streamOrigin = 0;  // stream position of frame 0 (first Start)
  bool everStarted = false;

  // Capture
  std::int64_t packetsTaken = 0;
  bool discontinuity = false;
  bool holding = false;
  std::int64_t cachedPacket = -1;
  std::vector<BYTE> packet;
  std::vector<float> scratch;
  UINT32 packetFlags = 0;
  std::unique_ptr<Signal> deviceSignal;
  std::vector<SessionSignal> sessionSignals;
};

// ---------------------------------------------------------------------------------------------
// Services

class RenderService final : public Object<IAudioRenderClient> {
 public:
  RenderService(std::shared_ptr<World> w, Client* c) : Object(std::move(w)), client(c) {
    client->AddRef();
  }
  ~RenderService() override { client->Release(); }
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    std::lock_guard lock(world().mutex);
    return client->renderGetBuffer(frames, data);
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    std::lock_guard lock(world().mutex);
    return client->renderReleaseBuffer(frames, flags);
  }

 protected:
  bool answers(REFIID iid) override { return iid == IID_IAudioRenderClient; }

 private:
  Client* client;
};

class CaptureService final : public Object<IAudioCaptureClient> {
 public:
  CaptureService(std::shared_ptr<World> w, Client* c) : Object(std::move(w)), client(c) {
    client->AddRef();
  }
  ~CaptureService() override { client->Release(); }
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition) override {
    std::lock_guard lock(world().mutex);
    return client->captureGetBuffer(data, frames, flags, devicePosition, qpcPosition);
  }
  HRESULT ReleaseBuffer(UINT32 frames) override {
    std::lock_guard lock(world().mutex);
    return client->captureReleaseBuffer(frames);
  }
  HRESULT GetNextPacketSize(UINT32* frames) override {
    std::lock_guard lock(world().mutex);
    return client->captureNextPacketSize(frames);
  }

 protected:
  bool answers(REFIID iid) override { return iid == IID_IAudioCaptureClient; }

 private:
  Client* client;
};

class ClockService final : public Object<IAudioClock> {
 public:
  ClockService(std::shared_ptr<World> w, Client* c) : Object(std::move(w)), client(c) {
    client->AddRef();
  }
  ~ClockService() override { client->Release(); }
  HRESULT GetFrequency(UINT64* frequency) override {
    std::lock_guard lock(world().mutex);
    return client->clockFrequency(frequency);
  }
  HRESULT GetPosition(UINT64* position, UINT64* qpc) override {
    std::lock_guard lock(world().mutex);
    return client->clockPosition(position, qpc);
  }
  HRESULT GetCharacteristics(DWORD* characteristics) override {
    if (!characteristics) return E_POINTER;
    *characteristics = 0;
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) override { return iid == IID_IAudioClock; }

 private:
  Client* client;
};

// ---------------------------------------------------------------------------------------------
// Client implementation

Client::~Client() {
  std::lock_guard lock(world().mutex);
  if (device) {
    if (started && kind == Kind::Render) {
      world().sync(*device, Clock::now());
      flushUnderrun();
    }
    if (started && kind == Kind::Render && device->recording)
      device->recording->note("{\"event\":\"stop\",\"frame\":" +
                              std::to_string(deviceFrameOf(elapsed) - device->recordingOrigin) +
                              "}");
    auto& list = device->clients;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (device->exclusiveOwner == this) device->exclusiveOwner = nullptr;
  }
  auto& all = world().clients;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void World::sync(Device& d, Clock::time_point now) {
  if (d.setup.flow != eRender) return;
  const auto present = static_cast<std::int64_t>(std::floor(seconds(now) * d.frameRate));
  if (d.mix.empty()) {
    d.mixFrames = static_cast<std::int64_t>(d.rate) * 2;
    d.mix.assign(static_cast<std::size_t>(d.mixFrames * d.channels), 0.0f);
    d.mixBase = present - d.mixFrames / 2;
  }
  // Half of the mix lies behind the present (for loopback and the recording), half ahead (for
  // periods already taken from the streams). Frames that fall out behind free their slots for
  // frames as far ahead.
  const std::int64_t base = present - d.mixFrames / 2;
  if (base > d.mixBase) {
    for (std::int64_t f = std::max(d.mixBase, base - d.mixFrames); f < base; ++f)
      std::fill_n(d.mixFrame(f), d.channels, 0.0f);
    d.mixBase = base;
  }
  for (Client* c : d.clients)
    if (c->kind == Kind::Render && c->started && !c->lost)
      c->advanceRender(now, d.mixBase, d.mixBase + d.mixFrames);
  if (present > d.syncedTo) d.syncedTo = present;
  if (d.recording && d.recordedTo < d.syncedTo) {
    std::vector<float> zeros;
    while (d.recordedTo < std::min(d.mixBase, d.syncedTo)) {
      const std::int64_t n =
          std::min<std::int64_t>(std::min(d.mixBase, d.syncedTo) - d.recordedTo, 4800);
      zeros.assign(static_cast<std::size_t>(n * d.channels), 0.0f);
      d.recording->write(zeros.data(), static_cast<std::size_t>(n));
      d.recordedTo += n;
    }
    while (d.recordedTo < d.syncedTo) {
      const std::int64_t at = ((d.recordedTo % d.mixFrames) + d.mixFrames) % d.mixFrames;
      const std::int64_t n = std::min(d.syncedTo - d.recordedTo, d.mixFrames - at);
      d.recording->write(d.mixFrame(d.recordedTo), static_cast<std::size_t>(n));
      d.recordedTo += n;
    }
  }
}

std::int64_t Client::deviceFrameOf(std::int64_t streamFrame) const {
  // At the device's own rate the stream clock is the device clock: frame for frame, with no
  // rounding that could play one frame twice and skip the next.
  if (rate == device->rate) return streamOrigin + streamFrame;
  const double streamPos = static_cast<double>(streamOrigin + streamFrame);
  return static_cast<std::int64_t>(std::floor(streamPos * device->frameRate / frameRate + 1e-9));
}

void Client::noteUnderrun(std::int64_t streamFrame, std::int64_t frames) {
  if (!device->recording) return;
  if (underrunStart >= 0 && underrunStart + underrunFrames == streamFrame) {
    underrunFrames += frames;
    return;
  }
  flushUnderrun();
  underrunStart = streamFrame;
  underrunFrames = frames;
}

void Client::flushUnderrun() {
  if (underrunStart < 0 || !device || !device->recording) return;
  const std::int64_t from = deviceFrameOf(underrunStart) - device->recordingOrigin;
  const std::int64_t to = deviceFrameOf(underrunStart + underrunFrames) - device->recordingOrigin;
  device->recording->note("{\"event\":\"underrun\",\"frame\":" + std::to_string(from) +
                          ",\"frames\":" + std::to_string(to - from) + "}");
  underrunStart = -1;
  underrunFrames = 0;
}

void Client::advanceRender(Clock::time_point now, std::int64_t mixLow, std::int64_t mixHigh) {
  // The device takes one period at Start and one at every period boundary after it; each plays
  // during the period that follows.
  const double q = streamPosition(now);
  const auto due =
      static_cast<std::int64_t>(std::floor((q - static_cast<double>(startFrame)) / periodFrames)) +
      1;
  Device& d = *device;
  const int common = std::min(channels, d.channels);
  while (pullsThisStart < due) {
    const auto take = static_cast<std::int64_t>(std::min<std::size_t>(periodFrames, queued));
    auto frameOf = [this](std::int64_t i) {
      return &queue[((queueHead + static_cast<std::size_t>(i)) % queueCapacity) *
                    static_cast<std::size_t>(channels)];
    };
    if (rate == d.rate) {
      for (std::int64_t i = 0; i < take; ++i) {
        const std::int64_t at = deviceFrameOf(elapsed + i);
        if (at < mixLow || at >= mixHigh) continue;
        const float* frame = frameOf(i);
        float* out = d.mixFrame(at);
        for (int c = 0; c < common; ++c) out[c] += frame[c];
      }
    } else {
      // A converted stream: every device frame of the period takes its nearest earlier frame.
      const std::int64_t first = deviceFrameOf(elapsed);
      const std::int64_t end = deviceFrameOf(elapsed + take);
      for (std::int64_t at = std::max(first, mixLow); at < std::min(end, mixHigh); ++at) {
        const auto j = static_cast<std::int64_t>(
                           std::floor(static_cast<double>(at) * frameRate / d.frameRate)) -
                       streamOrigin - elapsed;
        const float* frame = frameOf(std::clamp<std::int64_t>(j, 0, take - 1));
        float* out = d.mixFrame(at);
        for (int c = 0; c < common; ++c) out[c] += frame[c];
      }
    }
    queueHead = (queueHead + static_cast<std::size_t>(take)) % queueCapacity;
    queued -= static_cast<std::size_t>(take);
    lastPullStart = elapsed;
    lastPullData = static_cast<std::uint64_t>(take);
    pulledData += static_cast<std::uint64_t>(take);
    if (take < periodFrames) {
      noteUnderrun(elapsed + take, periodFrames - take);
    } else if (underrunStart >= 0) {
      flushUnderrun();
    }
    elapsed += periodFrames;
    ++pullsThisStart;
  }
}

std::uint64_t Client::playedAt(Clock::time_point now) {
  // Data frames played: all of the earlier periods, and of the latest one as far as it got.
  const double into = streamPosition(now) - static_cast<double>(streamOrigin + lastPullStart);
  const double partial = std::clamp(into, 0.0, static_cast<double>(lastPullData));
  return pulledData - lastPullData + static_cast<std::uint64_t>(partial);
}

double Client::nextEventSeconds() const {
  if (!started || !eventDriven || !event || periodFrames == 0) return INFINITY;
  // Render: the period taken at Start is signalled at once, then one at every boundary; capture:
  // a packet completes at every boundary.
  const std::int64_t boundary = kind == Kind::Render ? eventsSignalled : eventsSignalled + 1;
  const double position =
      static_cast<double>(startFrame) + static_cast<double>(boundary * periodFrames);
  // A little past the boundary, so that the position read at the event has reached it.
  return timeOfPosition(position) + 2e-6;
}

HRESULT Client::Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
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
  REFERENCE_TIME minimumPeriod = defaultPeriod;
  double drift = 0;
  if (processLoopback) {
    if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (!autoConvert &&
        !(s == Sample::Float32 && fmt->nChannels == 2 && fmt->nSamplesPerSec == 48000))
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    kind = Kind::ProcessLoopback;
  } else {
    const Device& d = *device;
    defaultPeriod = d.setup.defaultPeriod;
    minimumPeriod = d.setup.minimumPeriod;
    drift = d.setup.driftPpm;
    if (loopback && (d.setup.flow != eRender || shareMode != AUDCLNT_SHAREMODE_SHARED))
      return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    const WAVEFORMATEX& mix = d.mixFormat();
    if (shareMode == AUDCLNT_SHAREMODE_SHARED) {
      const bool isMix = s == sampleOf(mix) && fmt->nChannels == mix.nChannels &&
                         fmt->nSamplesPerSec == mix.nSamplesPerSec;
      if (!isMix && !autoConvert) return AUDCLNT_E_UNSUPPORTED_FORMAT;
      if (d.exclusiveOwner) return AUDCLNT_E_DEVICE_IN_USE;
    } else {
      if (shareMode != AUDCLNT_SHAREMODE_EXCLUSIVE) return E_INVALIDARG;
      const ExclusiveFormat* accepted = nullptr;
      if (fmt->nChannels == mix.nChannels && fmt->nSamplesPerSec == mix.nSamplesPerSec)
        for (const ExclusiveFormat& e : d.setup.exclusive)
          if (e.sample == s) accepted = &e;
      if (!accepted || accepted->supported != S_OK) return AUDCLNT_E_UNSUPPORTED_FORMAT;
      if (FAILED(accepted->initialize)) return accepted->initialize;
      for (const Client* other : d.clients)
        if (other != this && other->initialized && other->kind == Kind::Render)
          return AUDCLNT_E_DEVICE_IN_USE;
      if (d.exclusiveOwner) return AUDCLNT_E_DEVICE_IN_USE;
      if ((streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && bufferDuration != periodicity)
        return AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL;
      REFERENCE_TIME period = periodicity != 0 ? periodicity : bufferDuration;
      if (period == 0) period = defaultPeriod;
      if (period < minimumPeriod) return AUDCLNT_E_INVALID_DEVICE_PERIOD;
      const auto frames = static_cast<UINT32>(
          std::llround(static_cast<double>(period) * fmt->nSamplesPerSec / 1e7));
      if (d.setup.alignFrames > 1 && frames % d.setup.alignFrames != 0) {
        alignedFrames = (frames / d.setup.alignFrames + 1) * d.setup.alignFrames;
        return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
      }
      exclusive = true;
      bufferFrames = frames;
      periodFrames = frames;
      latency = period;
    }
    kind = loopback ? Kind::Loopback : (d.setup.flow == eRender ? Kind::Render : Kind::Capture);
  }
  format.assign(reinterpret_cast<const BYTE*>(fmt),
                reinterpret_cast<const BYTE*>(fmt) + sizeof(WAVEFORMATEX) + fmt->cbSize);
  sample = s;
  channels = fmt->nChannels;
  rate = fmt->nSamplesPerSec;
  blockAlign = fmt->nBlockAlign;
  frameRate = rate * (1.0 + drift * 1e-6);
  eventDriven = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
  if (!exclusive) {
    periodFrames =
        static_cast<UINT32>(static_cast<std::int64_t>(rate) * defaultPeriod / 10'000'000);
    if (periodFrames == 0) periodFrames = 1;
    const auto requested =
        static_cast<UINT32>(std::llround(static_cast<double>(bufferDuration) * rate / 1e7));
    bufferFrames = std::max(requested, 2 * periodFrames);
    latency = defaultPeriod;
  }
  if (kind == Kind::Render) {
    queueCapacity = exclusive ? 2 * static_cast<std::size_t>(bufferFrames) : bufferFrames;
    queue.assign(queueCapacity * static_cast<std::size_t>(channels), 0.0f);
    staging.assign(queueCapacity * blockAlign, 0);
  } else {
    packet.assign(static_cast<std::size_t>(periodFrames) * blockAlign, 0);
    scratch.assign(static_cast<std::size_t>(periodFrames) * static_cast<std::size_t>(channels),
                   0.0f);
    if (kind == Kind::Capture || kind == Kind::Loopback)
      deviceSignal = std::make_unique<Signal>(device->setup.signal);
    World& w = world();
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
  if (exclusive) device->exclusiveOwner = this;
  initialized = true;
  return S_OK;
}

HRESULT Client::GetBufferSize(UINT32* frames) {
  std::lock_guard lock(world().mutex);
  if (!frames) return E_POINTER;
  if (lost) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (!initialized) {
    if (alignedFrames == 0) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = alignedFrames;
    return S_OK;
  }
  if (const HRESULT hr = check("GetBufferSize"); FAILED(hr)) return hr;
  *frames = bufferFrames;
  return S_OK;
}

HRESULT Client::GetStreamLatency(REFERENCE_TIME* value) {
  std::lock_guard lock(world().mutex);
  if (!value) return E_POINTER;
  if (const HRESULT hr = check("GetStreamLatency"); FAILED(hr)) return hr;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  *value = latency;
  return S_OK;
}

HRESULT Client::GetCurrentPadding(UINT32* frames) {
  std::lock_guard lock(world().mutex);
  if (!frames) return E_POINTER;
  if (const HRESULT hr = check("GetCurrentPadding"); FAILED(hr)) return hr;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (kind == Kind::Render) {
    world().sync(*device, Clock::now());
    *frames = static_cast<UINT32>(queued);
    return S_OK;
  }
  UINT32 next = 0;
  if (const HRESULT hr = captureNextPacketSize(&next); FAILED(hr)) return hr;
  const std::int64_t produced = started ? elapsedAt(Clock::now()) : elapsedBeforeStart;
  *frames = static_cast<UINT32>(std::max<std::int64_t>(0, produced / periodFrames - packetsTaken) *
                                periodFrames);
  return S_OK;
}

HRESULT Client::IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* fmt,
                                  WAVEFORMATEX** closest) {
  std::lock_guard lock(world().mutex);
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
    for (const ExclusiveFormat& e : device->setup.exclusive)
      if (e.sample == s) return e.supported;
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  if (sameShape && s == sampleOf(mix)) return S_OK;
  if (!closest) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  *closest = copyWaveFormat(mix);
  return S_FALSE;
}

HRESULT Client::GetMixFormat(WAVEFORMATEX** fmt) {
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

HRESULT Client::GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) {
  std::lock_guard lock(world().mutex);
  if (const HRESULT hr = check("GetDevicePeriod"); FAILED(hr)) return hr;
  const REFERENCE_TIME def =
      processLoopback ? world().setup.processLoopback.period : device->setup.defaultPeriod;
  const REFERENCE_TIME min = processLoopback ? def : device->setup.minimumPeriod;
  if (defaultPeriod) *defaultPeriod = def;
  if (minimumPeriod) *minimumPeriod = min;
  return S_OK;
}

HRESULT Client::Start() {
  std::unique_lock lock(world().mutex);
  if (const HRESULT hr = check("Start"); FAILED(hr)) return hr;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (started) return AUDCLNT_E_NOT_STOPPED;
  if (eventDriven && !event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
  const Clock::time_point now = Clock::now();
  if (kind == Kind::Render) world().sync(*device, now);
  startFrame = static_cast<std::int64_t>(std::floor(streamPosition(now)));
  pullsThisStart = 0;
  if (kind == Kind::Render)
    elapsedBeforeStart = elapsed;
  else if (everStarted)
    discontinuity = true;
  streamOrigin = startFrame - elapsedBeforeStart;
  eventsSignalled = 0;
  started = true;
  if (kind == Kind::Render && device->setup.record.size()) {
    Device& d = *device;
    if (!d.recording && d.recordingError.empty()) {
      auto recording = std::make_unique<Recording>();
      if (recording->open(d.setup.record, d.channels, d.rate, d.recordingError)) {
        d.recording = std::move(recording);
        d.recordingOrigin = deviceFrameOf(0);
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
  if (kind == Kind::Render) world().sync(*device, now);
  world().wake.notify_all();
  return S_OK;
}

HRESULT Client::Stop() {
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

HRESULT Client::Reset() {
  std::lock_guard lock(world().mutex);
  if (const HRESULT hr = check("Reset"); FAILED(hr)) return hr;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (started) return AUDCLNT_E_NOT_STOPPED;
  queued = 0;
  queueHead = 0;
  holding = false;
  cachedPacket = -1;
  return S_OK;
}

HRESULT Client::SetEventHandle(HANDLE handle) {
  std::lock_guard lock(world().mutex);
  if (const HRESULT hr = check("SetEventHandle"); FAILED(hr)) return hr;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (!eventDriven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
  if (!handle) return E_INVALIDARG;
  event = handle;
  return S_OK;
}

HRESULT Client::GetService(REFIID iid, void** service) {
  if (!service) return E_POINTER;
  *service = nullptr;
  {
    std::lock_guard lock(world().mutex);
    if (const HRESULT hr = check("GetService"); FAILED(hr)) return hr;
    if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  }
  if (iid == IID_IAudioRenderClient) {
    if (kind != Kind::Render) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    *service = static_cast<IAudioRenderClient*>(new RenderService(worldPtr(), this));
    return S_OK;
  }
  if (iid == IID_IAudioCaptureClient) {
    if (kind == Kind::Render) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    *service = static_cast<IAudioCaptureClient*>(new CaptureService(worldPtr(), this));
    return S_OK;
  }
  if (iid == IID_IAudioClock) {
    *service = static_cast<IAudioClock*>(new ClockService(worldPtr(), this));
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT Client::SetClientProperties(const AudioClientProperties* properties) {
  std::lock_guard lock(world().mutex);
  if (!properties) return E_POINTER;
  if (const HRESULT hr = check("SetClientProperties"); FAILED(hr)) return hr;
  if (initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (properties->cbSize != sizeof(AudioClientProperties)) return E_INVALIDARG;
  rawGranted = (properties->Options & AUDCLNT_STREAMOPTIONS_RAW) != 0;
  return S_OK;
}

HRESULT Client::renderGetBuffer(UINT32 frames, BYTE** data) {
  if (!data) return E_POINTER;
  *data = nullptr;
  if (const HRESULT hr = check("GetBuffer", "IAudioRenderClient::GetBuffer"); FAILED(hr)) return hr;
  if (bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
  world().sync(*device, Clock::now());
  if (frames > queueCapacity - queued) return AUDCLNT_E_BUFFER_TOO_LARGE;
  bufferOut = true;
  bufferOutFrames = frames;
  *data = staging.data();
  return S_OK;
}

HRESULT Client::renderReleaseBuffer(UINT32 frames, DWORD flags) {
  if (const HRESULT hr = check("ReleaseBuffer", "IAudioRenderClient::ReleaseBuffer"); FAILED(hr))
    return hr;
  if (!bufferOut) return AUDCLNT_E_OUT_OF_ORDER;
  if (frames > bufferOutFrames) return AUDCLNT_E_INVALID_SIZE;
  bufferOut = false;
  const auto ch = static_cast<std::size_t>(channels);
  std::size_t tail = (queueHead + queued) % queueCapacity;
  for (UINT32 i = 0; i < frames; ++i) {
    float* out = &queue[tail * ch];
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
      std::fill_n(out, ch, 0.0f);
    else
      formatToFloats(&staging[static_cast<std::size_t>(i) * blockAlign], out, ch, sample);
    tail = (tail + 1) % queueCapacity;
  }
  queued += frames;
  return S_OK;
}

HRESULT Client::captureNextPacketSize(UINT32* frames) {
  if (!frames) return E_POINTER;
  *frames = 0;
  const HRESULT scripted = check("GetNextPacketSize");
  if (FAILED(scripted)) return scripted;
  // A scripted AUDCLNT_S_BUFFER_EMPTY: no packet is ready (the source has stopped delivering,
  // as a loopback capture does while nothing plays); the device clock runs on.
  if (scripted == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
  const std::int64_t produced = started ? elapsedAt(Clock::now()) : elapsedBeforeStart;
  std::int64_t available = produced / periodFrames - packetsTaken;
  const std::int64_t keep = std::max<std::int64_t>(1, bufferFrames / periodFrames);
  if (available > keep) {
    // The buffer overflowed: the oldest packets are gone.
    const std::int64_t drop = available - keep;
    const auto dropped = static_cast<std::size_t>(drop * periodFrames);
    if (deviceSignal) deviceSignal->skip(dropped, rate);
    for (SessionSignal& s : sessionSignals) s.signal.skip(dropped, rate);
    packetsTaken += drop;
    cachedPacket = -1;
    discontinuity = true;
    available = keep;
  }
  if (available > 0) *frames = periodFrames;
  return S_OK;
}

HRESULT Client::captureGetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                 UINT64* qpcPosition) {
  if (!data || !frames || !flags) return E_POINTER;
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (const HRESULT hr = check("GetBuffer", "IAudioCaptureClient::GetBuffer"); FAILED(hr))
    return hr;
  if (holding) return AUDCLNT_E_OUT_OF_ORDER;
  UINT32 next = 0;
  captureNextPacketSize(&next);
  if (next == 0) return AUDCLNT_S_BUFFER_EMPTY;
  const std::int64_t first = packetsTaken * periodFrames;  // stream frame of the packet's start
  if (cachedPacket != packetsTaken) {
    const std::size_t samples = scratch.size();
    std::fill(scratch.begin(), scratch.end(), 0.0f);
    bool audible = false;
    World& w = world();
    if (deviceSignal) {
      deviceSignal->add(scratch.data(), periodFrames, channels, rate);
      audible =
          deviceSignal->audible() || (kind == Kind::Capture && !deviceSignal->silentFlagged());
    }
    if (kind == Kind::Loopback) {
      Device& d = *device;
      w.sync(d, Clock::now());
      if (rate == d.rate) {
        const int common = std::min(channels, d.channels);
        for (UINT32 i = 0; i < periodFrames; ++i) {
          const std::int64_t at = deviceFrameOf(first + i);
          if (at < d.mixBase || at >= d.syncedTo) continue;
          const float* in = d.mixFrame(at);
          for (int c = 0; c < common; ++c) {
            scratch[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] += in[c];
            audible = audible || in[c] != 0.0f;
          }
        }
      }
    }
    // Which processes are heard (process loopback: the target's tree, or everything else).
    std::vector<DWORD> tree;
    if (kind == Kind::ProcessLoopback) {
      tree.push_back(targetPid);
      for (std::size_t grown = 0; grown < tree.size(); ++grown)
        for (const ProcessSetup& p : w.processes)
          if (p.parent == tree[grown] && p.pid != tree[grown] &&
              std::find(tree.begin(), tree.end(), p.pid) == tree.end())
            tree.push_back(p.pid);
    }
    for (SessionSignal& s : sessionSignals) {
      const ProcessSetup& p = w.processes[s.process];
      const bool inTree = std::find(tree.begin(), tree.end(), p.pid) != tree.end();
      const bool heard =
          p.running && p.sessions[s.session].state == AudioSessionStateActive &&
          w.devices[static_cast<std::size_t>(s.device)]->state == DEVICE_STATE_ACTIVE &&
          (kind != Kind::ProcessLoopback || inTree == includeTree);
      if (heard) {
        s.signal.add(scratch.data(), periodFrames, channels, rate);
        audible = audible || s.signal.audible();
      } else {
        s.signal.skip(periodFrames, rate);
      }
    }
    packetFlags = audible ? 0 : AUDCLNT_BUFFERFLAGS_SILENT;
    if (discontinuity) packetFlags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    discontinuity = false;
    floatsToFormat(scratch.data(), packet.data(), samples, sample);
    cachedPacket = packetsTaken;
  }
  const bool stamped = processLoopback || device->setup.timestamps;
  *data = packet.data();
  *frames = periodFrames;
  *flags = packetFlags;
  if (devicePosition) *devicePosition = static_cast<UINT64>(first);
  if (qpcPosition) {
    // The time at which the packet's first frame was captured.
    const double at = static_cast<double>(streamOrigin + first);
    *qpcPosition = stamped ? static_cast<UINT64>(world().qpcAt(timeOfPosition(at))) : 0;
  }
  holding = true;
  return S_OK;
}

HRESULT Client::captureReleaseBuffer(UINT32 frames) {
  if (const HRESULT hr = check("ReleaseBuffer", "IAudioCaptureClient::ReleaseBuffer"); FAILED(hr))
    return hr;
  if (!holding) return AUDCLNT_E_OUT_OF_ORDER;
  if (frames != 0 && frames != periodFrames) return AUDCLNT_E_INVALID_SIZE;
  holding = false;
  if (frames == periodFrames) ++packetsTaken;
  return S_OK;
}

HRESULT Client::clockFrequency(UINT64* frequency) {
  if (!frequency) return E_POINTER;
  if (const HRESULT hr = check("GetFrequency"); FAILED(hr)) return hr;
  *frequency = rate;
  return S_OK;
}

HRESULT Client::clockPosition(UINT64* position, UINT64* qpc) {
  if (!position) return E_POINTER;
  if (const HRESULT hr = check("GetPosition"); FAILED(hr)) return hr;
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

// ---------------------------------------------------------------------------------------------
// Endpoint volume, sessions, property store

class VolumeObject final : public Object<IAudioEndpointVolume> {
 public:
  VolumeObject(std::shared_ptr<World> w, int d) : Object(std::move(w)), device(d) {}
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    std::lock_guard lock(world().mutex);
    if (!level) return E_POINTER;
    Device& d = dev();
    if (const HRESULT hr = usable(d, "GetMasterVolumeLevelScalar"); FAILED(hr)) return hr;
    *level = d.volume;
    return S_OK;
  }
  HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID) override {
    std::lock_guard lock(world().mutex);
    Device& d = dev();
    if (const HRESULT hr = usable(d, "SetMasterVolumeLevelScalar"); FAILED(hr)) return hr;
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    d.volume = level;
    return S_OK;
  }
  HRESULT GetMute(BOOL* muted) override {
    std::lock_guard lock(world().mutex);
    if (!muted) return E_POINTER;
    Device& d = dev();
    if (const HRESULT hr = usable(d, "GetMute"); FAILED(hr)) return hr;
    *muted = d.muted ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT SetMute(BOOL muted, LPCGUID) override {
    std::lock_guard lock(world().mutex);
    Device& d = dev();
    if (const HRESULT hr = usable(d, "SetMute"); FAILED(hr)) return hr;
    d.muted = muted != FALSE;
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) override { return iid == IID_IAudioEndpointVolume; }

 private:
  Device& dev() { return *world().devices[static_cast<std::size_t>(device)]; }
  static HRESULT usable(Device& d, const char* call) {
    if (d.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    return takeFault(d.faults, call);
  }
  int device;
};

class SessionObject final : public Object<IAudioSessionControl2> {
 public:
  SessionObject(std::shared_ptr<World> w, DWORD p, AudioSessionState s, bool c2)
      : Object(std::move(w)), pid(p), state(s), control2(c2) {}
  HRESULT GetState(AudioSessionState* value) override {
    if (!value) return E_POINTER;
    *value = state;
    return S_OK;
  }
  HRESULT GetProcessId(DWORD* value) override {
    if (!value) return E_POINTER;
    *value = pid;
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) override {
    return iid == IID_IAudioSessionControl || (control2 && iid == IID_IAudioSessionControl2);
  }

 private:
  DWORD pid;
  AudioSessionState state;
  bool control2;
};

class SessionList final : public Object<IAudioSessionEnumerator> {
 public:
  struct Entry {
    DWORD pid;
    AudioSessionState state;
    bool control2;
  };
  SessionList(std::shared_ptr<World> w, std::vector<Entry> e)
      : Object(std::move(w)), entries(std::move(e)) {}
  HRESULT GetCount(int* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<int>(entries.size());
    return S_OK;
  }
  HRESULT GetSession(int index, IAudioSessionControl** session) override {
    if (!session) return E_POINTER;
    *session = nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return E_INVALIDARG;
    const Entry& e = entries[static_cast<std::size_t>(index)];
    *session = new SessionObject(worldPtr(), e.pid, e.state, e.control2);
    return S_OK;
  }

 protected:
  bool answers(REFIID) override { return false; }

 private:
  std::vector<Entry> entries;
};

class SessionManager final : public Object<IAudioSessionManager2> {
 public:
  SessionManager(std::shared_ptr<World> w, int d) : Object(std::move(w)), device(d) {}
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    if (!sessions) return E_POINTER;
    *sessions = nullptr;
    std::vector<SessionList::Entry> entries;
    {
      std::lock_guard lock(world().mutex);
      Device& d = *world().devices[static_cast<std::size_t>(device)];
      if (d.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
      if (const HRESULT hr = takeFault(d.faults, "GetSessionEnumerator"); FAILED(hr)) return hr;
      for (const ProcessSetup& p : world().processes)
        for (const SessionSetup& s : p.sessions)
          if (s.device == d.setup.idUtf8) entries.push_back({p.pid, s.state, s.control2});
    }
    *sessions = new SessionList(worldPtr(), std::move(entries));
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) override { return iid == IID_IAudioSessionManager2; }

 private:
  int device;
};

class PropertyStore final : public Object<IPropertyStore> {
 public:
  PropertyStore(std::shared_ptr<World> w, int d) : Object(std::move(w)), device(d) {}
  HRESULT GetCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = 2;
    return S_OK;
  }
  HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    if (index > 1) return E_INVALIDARG;
    *key = index == 0 ? PKEY_Device_FriendlyName : PKEY_AudioEndpoint_Disable_SysFx;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    PropVariantInit(value);
    std::lock_guard lock(world().mutex);
    const Device& d = *world().devices[static_cast<std::size_t>(device)];
    if (key == PKEY_Device_FriendlyName && d.setup.name) {
      value->vt = VT_LPWSTR;
      value->pwszVal = taskText(*d.setup.name);
    } else if (key == PKEY_AudioEndpoint_Disable_SysFx && d.setup.disableSysFx) {
      value->vt = VT_UI4;
      value->ulVal = *d.setup.disableSysFx;
    }
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) override { return iid == IID_IPropertyStore; }

 private:
  int device;
};

// ---------------------------------------------------------------------------------------------
// Devices and the enumerator

class DeviceObject final : public Object<IMMDevice> {
 public:
  DeviceObject(std::shared_ptr<World> w, int d) : Object(std::move(w)), device(d) {}
  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    std::lock_guard lock(world().mutex);
    Device& d = *world().devices[static_cast<std::size_t>(device)];
    if (d.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (const HRESULT hr = takeFault(d.faults, "Activate"); FAILED(hr)) return hr;
    if (iid == IID_IAudioClient || iid == IID_IAudioClient2) {
      if (FAILED(d.setup.activateClient)) return d.setup.activateClient;
      if (iid == IID_IAudioClient2 && !d.setup.raw) return E_NOINTERFACE;
      auto* client = new Client(worldPtr(), &d);
      d.clients.push_back(client);
      world().clients.push_back(client);
      *object = static_cast<IAudioClient*>(client);
      return S_OK;
    }
    if (iid == IID_IAudioEndpointVolume) {
      if (FAILED(d.setup.activateVolume)) return d.setup.activateVolume;
      *object = static_cast<IAudioEndpointVolume*>(new VolumeObject(worldPtr(), device));
      return S_OK;
    }
    if (iid == IID_IAudioSessionManager2) {
      if (d.setup.flow != eRender) return E_NOINTERFACE;
      if (FAILED(d.setup.activateSessions)) return d.setup.activateSessions;
      *object = static_cast<IAudioSessionManager2*>(new SessionManager(worldPtr(), device));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = nullptr;
    {
      std::lock_guard lock(world().mutex);
      Device& d = *world().devices[static_cast<std::size_t>(device)];
      if (FAILED(d.setup.propertyStore)) return d.setup.propertyStore;
      if (const HRESULT hr = takeFault(d.faults, "OpenPropertyStore"); FAILED(hr)) return hr;
    }
    *store = new PropertyStore(worldPtr(), device);
    return S_OK;
  }
  HRESULT GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = nullptr;
    std::lock_guard lock(world().mutex);
    Device& d = *world().devices[static_cast<std::size_t>(device)];
    if (const HRESULT hr = takeFault(d.faults, "GetId"); FAILED(hr)) return hr;
    *id = taskText(d.setup.id);
    return S_OK;
  }
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    std::lock_guard lock(world().mutex);
    *state = world().devices[static_cast<std::size_t>(device)]->state;
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) override { return iid == IID_IMMDevice; }

 private:
  int device;
};

class Collection final : public Object<IMMDeviceCollection> {
 public:
  Collection(std::shared_ptr<World> w, std::vector<int> d)
      : Object(std::move(w)), devices(std::move(d)) {}
  HRESULT GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(devices.size());
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (index >= devices.size()) return E_INVALIDARG;
    *device = new DeviceObject(worldPtr(), devices[index]);
    return S_OK;
  }

 protected:
  bool answers(REFIID) override { return false; }

 private:
  std::vector<int> devices;
};

class Enumerator final : public Object<IMMDeviceEnumerator> {
 public:
  explicit Enumerator(std::shared_ptr<World> w) : Object(std::move(w)) {}
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                             IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
    std::vector<int> list;
    {
      std::lock_guard lock(world().mutex);
      for (const auto& d : world().devices)
        if ((flow == eAll || d->setup.flow == flow) && (d->state & stateMask))
          list.push_back(d->index);
    }
    *devices = new Collection(worldPtr(), std::move(list));
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications)
      return E_INVALIDARG;
    int index;
    {
      std::lock_guard lock(world().mutex);
      index = world().defaults[flow][role];
      if (index < 0 ||
          world().devices[static_cast<std::size_t>(index)]->state != DEVICE_STATE_ACTIVE)
        return E_NOTFOUND;
    }
    *device = new DeviceObject(worldPtr(), index);
    return S_OK;
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    int index;
    {
      std::lock_guard lock(world().mutex);
      Device* d = world().deviceById(id);
      if (!d) return E_NOTFOUND;
      if (const HRESULT hr = takeFault(d->faults, "GetDevice"); FAILED(hr)) return hr;
      index = d->index;
    }
    *device = new DeviceObject(worldPtr(), index);
    return S_OK;
  }
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    client->AddRef();
    std::lock_guard lock(world().mutex);
    world().notificationClients.push_back(client);
    return S_OK;
  }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    {
      std::lock_guard lock(world().mutex);
      auto& list = world().notificationClients;
      const auto it = std::find(list.begin(), list.end(), client);
      if (it == list.end()) return E_NOTFOUND;
      list.erase(it);
    }
    client->Release();
    return S_OK;
  }

 protected:
  bool answers(REFIID iid) override { return iid == IID_IMMDeviceEnumerator; }
};

// ---------------------------------------------------------------------------------------------
// Process-loopback activation

class Operation final : public Object<IActivateAudioInterfaceAsyncOperation> {
 public:
  Operation(std::shared_ptr<World> w, HRESULT r, IAudioClient* c)
      : Object(std::move(w)), result(r), client(c) {}
  ~Operation() override {
    if (client) client->Release();
  }
  HRESULT GetActivateResult(HRESULT* activateResult, IUnknown** activated) override {
    if (!activateResult || !activated) return E_POINTER;
    *activateResult = result;
    *activated = nullptr;
    if (SUCCEEDED(result) && client) {
      client->AddRef();
      *activated = client;
    }
    return S_OK;
  }

 protected:
  bool answers(REFIID) override { return false; }

 private:
  HRESULT result;
  IAudioClient* client;
};

// ---------------------------------------------------------------------------------------------
// World events

std::vector<std::function<void()>> World::notifyAll(
    const std::function<void(IMMNotificationClient*)>& call) {
  std::vector<std::function<void()>> calls;
  for (IMMNotificationClient* c : notificationClients) {
    c->AddRef();
    calls.push_back([c, call] {
      call(c);
      c->Release();
    });
  }
  return calls;
}

void World::loseClients(Device& d) {
  const Clock::time_point now = Clock::now();
  sync(d, now);
  for (Client* c : d.clients) {
    if (c->lost) continue;
    if (c->kind == Kind::Render && c->started) {
      c->flushUnderrun();
      if (d.recording)
        d.recording->note("{\"event\":\"lost\",\"frame\":" +
                          std::to_string(c->deviceFrameOf(c->elapsed) - d.recordingOrigin) + "}");
    }
    c->lost = true;
    if (c->event) SetEvent(c->event);
  }
  if (d.recording) d.recording->flush();
}

bool World::apply(const SimEvent& e, std::vector<std::function<void()>>& calls,
                  std::string& error) {
  if (e.kind == SimEvent::Fail && e.device == "processLoopback") {
    loopbackFaults.push_back({e.call, e.code, e.count});
    return true;
  }
  Device* d = deviceById(e.device);
  if (!d) {
    error = "no device has the id \"" + e.device + "\"";
    return false;
  }
  const std::wstring id = d->setup.id;
  const auto flow = static_cast<EDataFlow>(d->setup.flow);
  auto append = [&calls](std::vector<std::function<void()>> more) {
    for (auto& c : more) calls.push_back(std::move(c));
  };
  auto defaultChanged = [&](int role) {
    const int index = defaults[flow][role];
    const std::wstring now =
        index >= 0 ? devices[static_cast<std::size_t>(index)]->setup.id : std::wstring();
    append(notifyAll([flow, role, now](IMMNotificationClient* c) {
      c->OnDefaultDeviceChanged(flow, static_cast<ERole>(role),
                                now.empty() ? nullptr : now.c_str());
    }));
  };
  switch (e.kind) {
    case SimEvent::Unplug:
    case SimEvent::Disable: {
      if (d->state != DEVICE_STATE_ACTIVE) return true;
      d->state = e.kind == SimEvent::Unplug ? DEVICE_STATE_UNPLUGGED : DEVICE_STATE_DISABLED;
      loseClients(*d);
      const DWORD state = d->state;
      append(notifyAll(
          [id, state](IMMNotificationClient* c) { c->OnDeviceStateChanged(id.c_str(), state); }));
      for (int role = 0; role < 3; ++role) {
        if (defaults[flow][role] != d->index) continue;
        defaults[flow][role] = -1;
        for (const auto& other : devices)
          if (other->setup.flow == flow && other->state == DEVICE_STATE_ACTIVE) {
            defaults[flow][role] = other->index;
            break;
          }
        defaultChanged(role);
      }
      return true;
    }
    case SimEvent::Plug: {
      if (d->state == DEVICE_STATE_ACTIVE) return true;
      d->state = DEVICE_STATE_ACTIVE;
      append(notifyAll([id](IMMNotificationClient* c) {
        c->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_ACTIVE);
      }));
      for (int role = 0; role < 3; ++role)
        if (d->setup.defaultFor[role] || defaults[flow][role] < 0) {
          defaults[flow][role] = d->index;
          defaultChanged(role);
        }
      return true;
    }
    case SimEvent::SetDefault: {
      for (int role = 0; role < 3; ++role) {
        const char* names[] = {"console", "multimedia", "communications"};
        if (e.role != "all" && e.role != names[role]) continue;
        defaults[flow][role] = d->index;
        defaultChanged(role);
      }
      return true;
    }
    case SimEvent::Fail:
      d->faults.push_back({e.call, e.code, e.count});
      return true;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The back end

class SimBackend final : public AudioBackend {
 public:
  explicit SimBackend(WorldSetup setup) : world_(std::make_shared<World>(std::move(setup))) {
    ticker_ = std::thread([world = world_] { tick(*world); });
  }
  ~SimBackend() override {
    {
      std::lock_guard lock(world_->mutex);
      world_->stopping = true;
    }
    world_->wake.notify_all();
    ticker_.join();
    std::vector<IUnknown*> release;
    {
      std::lock_guard lock(world_->mutex);
      const Clock::time_point now = Clock::now();
      for (auto& d : world_->devices) {
        if (!d->recording) continue;
        world_->sync(*d, now);
        d->recording->flush();
      }
      for (auto* c : world_->notificationClients) release.push_back(c);
      world_->notificationClients.clear();
      for (auto* h : world_->abandoned) release.push_back(h);
      world_->abandoned.clear();
      for (auto& a : world_->activations) {
        release.push_back(a.handler);
        release.push_back(a.operation);
      }
      world_->activations.clear();
    }
    for (IUnknown* u : release) u->Release();
  }

  HRESULT createDeviceEnumerator(IMMDeviceEnumerator** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    if (FAILED(world_->setup.enumeratorResult)) return world_->setup.enumeratorResult;
    *enumerator = new Enumerator(world_);
    return S_OK;
  }

  HRESULT activateAudioInterfaceAsync(LPCWSTR path, REFIID iid, PROPVARIANT* params,
                                      IActivateAudioInterfaceCompletionHandler* handler,
                                      IActivateAudioInterfaceAsyncOperation** operation) override {
    if (operation) *operation = nullptr;
    if (!path || !handler || !params) return E_POINTER;
    if (std::wstring(path) != VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK) return E_NOTFOUND;
    if (!(iid == IID_IAudioClient)) return E_NOINTERFACE;
    if (params->vt != VT_BLOB || params->blob.cbSize != sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) ||
        !params->blob.pBlobData)
      return E_INVALIDARG;
    AUDIOCLIENT_ACTIVATION_PARAMS p;
    std::memcpy(&p, params->blob.pBlobData, sizeof p);
    if (p.ActivationType != AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK) return E_INVALIDARG;
    const auto mode = p.ProcessLoopbackParams.ProcessLoopbackMode;
    if (mode != PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE &&
        mode != PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE)
      return E_INVALIDARG;
    const ProcessLoopbackSetup& setup = world_->setup.processLoopback;
    if (FAILED(setup.callResult)) return setup.callResult;
    Client* client = nullptr;
    if (SUCCEEDED(setup.activateResult) && setup.delivers) {
      client = new Client(world_, p.ProcessLoopbackParams.TargetProcessId,
                          mode == PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE);
      std::lock_guard lock(world_->mutex);
      world_->clients.push_back(client);
    }
    auto* op = new Operation(world_, setup.activateResult, client);
    handler->AddRef();
    if (operation) {
      op->AddRef();
      *operation = op;
    }
    if (setup.completes) {
      std::lock_guard lock(world_->mutex);
      world_->activations.push_back({handler, op});
      world_->wake.notify_all();
    } else {
      {
        std::lock_guard lock(world_->mutex);
        world_->abandoned.push_back(handler);
      }
      op->Release();
    }
    return S_OK;
  }

  bool listProcesses(std::vector<AudioProcess>& list) override {
    list.clear();
    std::lock_guard lock(world_->mutex);
    for (const ProcessSetup& p : world_->processes)
      if (p.running) list.push_back({p.pid, p.parent, p.image});
    return true;
  }

  DWORD selfProcessId() override {
    return world_->setup.selfPid ? *world_->setup.selfPid : AudioBackend::selfProcessId();
  }

  bool readEndpointFxValue(const std::wstring& guid, const std::wstring& name, DWORD& type,
                           std::vector<BYTE>& data) override {
    type = REG_NONE;
    data.clear();
    std::lock_guard lock(world_->mutex);
    for (const auto& d : world_->devices) {
      const std::wstring& id = d->setup.id;
      const auto dot = id.rfind(L'.');
      const std::wstring tail = dot == std::wstring::npos ? id : id.substr(dot + 1);
      if (tail != guid) continue;
      const auto it = d->setup.fx.find(name);
      if (it == d->setup.fx.end()) return false;
      type = it->second.type;
      data = it->second.data;
      return true;
    }
    return false;
  }

  long liveObjects() const override { return world_->objects.load(); }

  bool apply(const SimEvent& e, std::string& error) {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(world_->mutex);
      if (!world_->apply(e, calls, error)) return false;
    }
    for (auto& call : calls) call();
    return true;
  }

  void flush() {
    std::lock_guard lock(world_->mutex);
    const Clock::time_point now = Clock::now();
    for (auto& d : world_->devices)
      if (d->recording) {
        world_->sync(*d, now);
        d->recording->flush();
      }
  }

 private:
  static void tick(World& w);

  std::shared_ptr<World> world_;
  std::thread ticker_;
};

void SimBackend::tick(World& w) {
  // The ticker is the simulated devices' audio engine: it keeps their clocks and events on time
  // with the same scheduling as the audio threads it serves.
  setCurrentThreadName("sim-ticker");
  std::uint32_t taskIndex = 0;
  MmThreadRegistration* realtime = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
  if (realtime) AvSetMmThreadPriority(realtime, AVRT_PRIORITY_CRITICAL);
  std::unique_lock lock(w.mutex);
  double nextFlush = 0;
  while (!w.stopping) {
    const Clock::time_point now = Clock::now();
    const double t = w.seconds(now);
    std::vector<std::function<void()>> calls;
    while (!w.events.empty() && w.events.front().at <= t) {
      const SimEvent e = w.events.front().event;
      w.events.erase(w.events.begin());
      std::string error;
      w.apply(e, calls, error);
    }
    double next = t + 0.5;
    for (Client* c : w.clients) {
      double due = c->nextEventSeconds();
      if (due <= t) {
        SetEvent(c->event);
        ++c->eventsSignalled;
        due = c->nextEventSeconds();
        if (due <= t) {
          // Far behind (the process was stopped): go on from the present.
          const double position = c->streamPosition(now) - static_cast<double>(c->startFrame);
          c->eventsSignalled = static_cast<std::int64_t>(position / c->periodFrames) +
                               (c->kind == Kind::Render ? 1 : 0);
          due = c->nextEventSeconds();
        }
      }
      next = std::min(next, due);
    }
    if (t >= nextFlush) {
      for (auto& d : w.devices)
        if (d->recording) {
          w.sync(*d, now);
          d->recording->flush();
        }
      nextFlush = t + 0.2;
    }
    next = std::min(next, nextFlush);
    if (!w.events.empty()) next = std::min(next, w.events.front().at);
    std::vector<PendingActivation> activations;
    activations.swap(w.activations);
    if (!calls.empty() || !activations.empty()) {
      lock.unlock();
      for (auto& call : calls) call();
      for (PendingActivation& a : activations) {
        a.handler->ActivateCompleted(a.operation);
        a.handler->Release();
        a.operation->Release();
      }
      lock.lock();
      continue;
    }
    if (!w.activations.empty()) continue;
    w.wake.wait_until(lock, w.t0 + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(next)));
  }
  lock.unlock();
  if (realtime) AvRevertMmThreadCharacteristics(realtime);
}

}  // namespace

}  // namespace sim

std::shared_ptr<AudioBackend> openSimWorld(const std::string& jsonText, const std::string& path,
                                           std::string& error) {
  sim::WorldSetup setup;
  setup.path = path;
  const auto slash = path.rfind('/');
  setup.folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string problem;
  if (!sim::parseWorld(jsonText, setup, problem)) {
    error = path + ": " + problem;
    return nullptr;
  }
  return std::make_shared<sim::SimBackend>(std::move(setup));
}

std::shared_ptr<AudioBackend> openSimWorldFile(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": cannot read the simulated world (" + std::strerror(errno) + ")";
    return nullptr;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return openSimWorld(text.str(), path, error);
}

bool applySimEvent(AudioBackend& backend, const SimEvent& event, std::string& error) {
  auto* sim = dynamic_cast<sim::SimBackend*>(&backend);
  if (!sim) {
    error = "not a simulated world";
    return false;
  }
  return sim->apply(event, error);
}

void flushSimRecordings(AudioBackend& backend) {
  if (auto* sim = dynamic_cast<sim::SimBackend*>(&backend)) sim->flush();
}
