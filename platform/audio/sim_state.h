#pragma once
// The state of a simulated world, shared by the files that implement it (sim_*.cpp): the devices
// with their mix rings and recordings, the world with its clock origin, processes, pending events
// and notification clients, and the audio client with its stream state.
//
// One mutex (World::mutex) guards all of it. The objects' interface calls take it; the members
// documented "called with the world locked" expect it held. Notifications and activation
// completions are called with it released.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_backend.h"
#include "platform/audio/com_object.h"
#include "platform/audio/shared_objects.h"
#include "platform/audio/sim_internal.h"
#include "platform/audio/sim_recording.h"
#include "platform/audio/sim_world.h"
#include "platform/base/realtime_thread.h"

namespace korvane::audio::sim {

using Clock = std::chrono::steady_clock;

class World;
class AudioClient;

struct Device {
  DeviceSetup setup;
  int index = 0;
  DWORD state = DEVICE_STATE_ACTIVE;
  std::vector<Fault> faults;
  float volume = 1.0f;
  bool muted = false;
  std::vector<AudioClient*> clients;  // every audio client activated on the device
  AudioClient* exclusiveOwner = nullptr;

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
  double due = 0;  // world seconds at which it completes
};

// Takes a matching fault: its code, or S_OK.
HRESULT takeFault(std::vector<Fault>& faults, const char* call, const char* qualified = nullptr);

class World {
 public:
  explicit World(WorldSetup s);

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

  // Priority inheritance: the ticker and the programs' audio threads take it at real-time
  // priority, as do ordinary threads (device lists, volumes, sessions).
  korvane::platform::PriorityInheritingMutex mutex;
  WorldSetup setup;
  Clock::time_point t0;
  std::vector<std::unique_ptr<Device>> devices;
  int defaults[2][3];
  std::vector<ProcessSetup> processes;
  std::vector<EventSetup> events;  // not yet applied, in time order
  std::vector<Fault> loopbackFaults;
  NotificationClients notificationClients;
  std::vector<AudioClient*> clients;
  std::vector<PendingActivation> activations;
  std::vector<IActivateAudioInterfaceCompletionHandler*> abandoned;  // never completed
  std::atomic<long> objectCount{0};                                  // live objects of the world
  std::condition_variable_any wake;
  bool stopping = false;
};

// Every object of the simulated world: counted by the world, which it keeps alive.
template <class Interface>
using Object = korvane::audio::Object<Interface, World>;

enum class Kind { None, Render, Capture, Loopback, ProcessLoopback };

struct SessionSignal {
  DWORD pid;
  int device;
  std::size_t process;
  std::size_t session;
  Signal signal;
};

class AudioClient final : public Object<IAudioClient2> {
 public:
  AudioClient(std::shared_ptr<World> w, Device* d) : Object(std::move(w)), device(d) {}
  AudioClient(std::shared_ptr<World> w, DWORD pid, bool include)
      : Object(std::move(w)), processLoopback(true), targetPid(pid), includeTree(include) {}
  ~AudioClient() override;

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

  bool answers(REFIID iid) const override {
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

// A service of an audio client (render, capture, clock): its calls run on the client with the
// world locked.
template <class Interface, const IID& ServiceIid>
class ClientService : public Service<Interface, ServiceIid, World, AudioClient> {
 public:
  using Service<Interface, ServiceIid, World, AudioClient>::Service;

 protected:
  template <class... Params, class... Args>
  HRESULT locked(HRESULT (AudioClient::*call)(Params...), Args... args) {
    std::lock_guard lock(this->world().mutex);
    return (this->owner()->*call)(args...);
  }
};

// The objects that an endpoint and an audio client hand out (each file keeps its class).
IMMDevice* newEndpoint(std::shared_ptr<World> world, int device);
IAudioEndpointVolume* newEndpointVolume(std::shared_ptr<World> world, int device);
IAudioSessionManager2* newSessionManager(std::shared_ptr<World> world, int device);
IAudioRenderClient* newRenderService(std::shared_ptr<World> world, AudioClient* client);
IAudioCaptureClient* newCaptureService(std::shared_ptr<World> world, AudioClient* client);
IAudioClock* newClockService(std::shared_ptr<World> world, AudioClient* client);
IMMDeviceEnumerator* newEnumerator(std::shared_ptr<World> world);

// ActivateAudioInterfaceAsync on the world: a process-loopback client, completed by the ticker.
HRESULT activateProcessLoopback(const std::shared_ptr<World>& world, LPCWSTR path, REFIID iid,
                                PROPVARIANT* params,
                                IActivateAudioInterfaceCompletionHandler* handler,
                                IActivateAudioInterfaceAsyncOperation** operation);

}  // namespace korvane::audio::sim
