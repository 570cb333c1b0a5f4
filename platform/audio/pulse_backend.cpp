// The pulse back end: the audio interfaces on a sound server reached through libpulse
// (PulseAudio, or PipeWire's pulse server).
//
// Render endpoints are sinks, capture endpoints the sources that are not monitors; an endpoint's
// id is "sink:NAME" or "source:NAME" and its friendly name the description. Loopback of a render
// endpoint records its monitor. Streams never move: a stream whose device goes away, that the
// server kills or moves, or that fails, is lost, and every later call on it answers
// AUDCLNT_E_DEVICE_INVALIDATED. There is no exclusive mode and no RAW mode: both are refused
// with the codes that make callers take their shared-mode path.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/audio_backend.h"
#include "platform/audio/pulse_connection.h"
#include "platform/audio/pulse_streams.h"
#include "platform/base/text_convert.h"

namespace korvane::platform::pulse {
namespace {

// ---- small helpers -------------------------------------------------------------------------

LPWSTR taskWide(const std::wstring& s) {
  // The size counts the terminator: a name of two characters takes three wchar_t. The block comes
  // from the task allocator because the caller frees it with CoTaskMemFree or PropVariantClear. A
  // failed allocation gives null, which GetId and GetValue turn into E_OUTOFMEMORY.
  auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return p;
}

// The prefix keeps a sink and a source of the same name apart. parseEndpointId takes the id apart
// again, so a prefix must change in both.
std::string endpointId(bool sink, const std::string& name) {
  return (sink ? "sink:" : "source:") + name;
}

// Only the leading prefix is cut, so a name may itself hold colons: "sink:a:b" gives sink = true
// and the name "a:b". An unknown prefix leaves both outputs as they were; a bare "sink:" sets them
// but still answers false, because the name is empty.
bool parseEndpointId(const std::string& id, bool& sink, std::string& name) {
  if (id.rfind("sink:", 0) == 0) {
    sink = true;
    name = id.substr(5);
  } else if (id.rfind("source:", 0) == 0) {
    sink = false;
    name = id.substr(7);
  } else {
    return false;
  }
  return !name.empty();
}

// Used when a stream cannot be opened. A missing or killed object counts as a lost device, a
// refused or ended connection as a stopped audio service, so the caller can tell the two apart.
// Codes without a case, PA_OK included, become E_FAIL, so the result is a failure for every input.
HRESULT resultFromPulseError(int err) {
  switch (err) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return AUDCLNT_E_DEVICE_INVALIDATED;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    case PA_ERR_NOTSUPPORTED:
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    case PA_ERR_INVALID:
      return E_INVALIDARG;
    default:
      return E_FAIL;
  }
}

// The sample format of a wave format that a stream can carry, or PA_SAMPLE_INVALID.
pa_sample_format_t sampleFormatOf(const WAVEFORMATEX& f) {
  // A plain header says everything in its tag. An extensible one puts the real type in SubFormat,
  // and its extra fields are read only when cbSize says that the 22 bytes behind the plain header
  // are there; a shorter one leaves both flags false and ends as PA_SAMPLE_INVALID.
  bool isFloat = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  bool isPcm = f.wFormatTag == WAVE_FORMAT_PCM;
  unsigned valid = f.wBitsPerSample;
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22) {
    const auto& x = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
    isFloat = x.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    isPcm = x.SubFormat == KSDATAFORMAT_SUBTYPE_PCM;
    if (x.Samples.wValidBitsPerSample) valid = x.Samples.wValidBitsPerSample;
  }
  if (isFloat && f.wBitsPerSample == 32) return PA_SAMPLE_FLOAT32LE;
  if (isPcm) {
    if (f.wBitsPerSample == 16) return PA_SAMPLE_S16LE;
    if (f.wBitsPerSample == 24) return PA_SAMPLE_S24LE;
    if (f.wBitsPerSample == 32) return valid == 24 ? PA_SAMPLE_S24_32LE : PA_SAMPLE_S32LE;
  }
  return PA_SAMPLE_INVALID;
}

// The mix format of a device: its own sample format where a stream can carry it, else float.
WAVEFORMATEXTENSIBLE mixFormatOf(const DeviceEntry& d) {
  WAVEFORMATEXTENSIBLE x{};
  pa_sample_format_t fmt = formatBits(d.spec.format) ? d.spec.format : PA_SAMPLE_FLOAT32LE;
  unsigned container = formatBits(fmt);
  x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  x.Format.nChannels = d.spec.channels;
  x.Format.nSamplesPerSec = d.spec.rate;
  x.Format.wBitsPerSample = static_cast<WORD>(container);
  // Frame size and byte rate follow from the container size: two channels of 16 bits give 2 * 16 /
  // 8 = 4 bytes a frame, and at 48000 Hz 192000 bytes a second.
  x.Format.nBlockAlign = static_cast<WORD>(d.spec.channels * container / 8);
  x.Format.nAvgBytesPerSec = x.Format.nBlockAlign * d.spec.rate;
  // The size of the extensible part, which sampleFormatOf and channelMapOf check before they read
  // it.
  x.Format.cbSize = 22;
  x.Samples.wValidBitsPerSample = static_cast<WORD>(fmt == PA_SAMPLE_S24_32LE ? 24 : container);
  x.dwChannelMask = channelMask(d.map);
  x.SubFormat =
      fmt == PA_SAMPLE_FLOAT32LE ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return x;
}

// Compares what a stream would carry, not the headers: a plain 16-bit PCM header equals an
// extensible one with the same channels and rate. Channel masks are left out, so a format that
// differs from the mix format in its mask alone needs no AUTOCONVERTPCM.
bool sameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  return sampleFormatOf(a) == sampleFormatOf(b) && a.nChannels == b.nChannels &&
         a.nSamplesPerSec == b.nSamplesPerSec;
}

// The channel map for a stream of the given format: from its mask when the mask names every
// channel, else the server's default order.
pa_channel_map channelMapOf(const WAVEFORMATEX& f) {
  pa_channel_map map;
  pa_channel_map_init_extend(&map, f.nChannels, PA_CHANNEL_MAP_DEFAULT);
  if (f.wFormatTag != WAVE_FORMAT_EXTENSIBLE || f.cbSize < 22) return map;
  DWORD mask = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).dwChannelMask;
  // Indexed by the bit number in the channel mask, so the order must stay that of the mask's
  // speaker bits: bit 0 is front left, bit 3 the low-frequency channel.
  static const pa_channel_position_t positions[] = {PA_CHANNEL_POSITION_FRONT_LEFT,
                                                    PA_CHANNEL_POSITION_FRONT_RIGHT,
                                                    PA_CHANNEL_POSITION_FRONT_CENTER,
                                                    PA_CHANNEL_POSITION_LFE,
                                                    PA_CHANNEL_POSITION_REAR_LEFT,
                                                    PA_CHANNEL_POSITION_REAR_RIGHT,
                                                    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
                                                    PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
                                                    PA_CHANNEL_POSITION_REAR_CENTER,
                                                    PA_CHANNEL_POSITION_SIDE_LEFT,
                                                    PA_CHANNEL_POSITION_SIDE_RIGHT,
                                                    PA_CHANNEL_POSITION_TOP_CENTER,
                                                    PA_CHANNEL_POSITION_TOP_FRONT_LEFT,
                                                    PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
                                                    PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,
                                                    PA_CHANNEL_POSITION_TOP_REAR_LEFT,
                                                    PA_CHANNEL_POSITION_TOP_REAR_CENTER,
                                                    PA_CHANNEL_POSITION_TOP_REAR_RIGHT};
  // Bits are taken from the lowest up, which is the order of the channels in a frame. Mask 0x3
  // with two channels gives left, right; mask 0x3 with six channels names only two and falls back
  // to the default; a mask with more bits than channels stops at the channel count and leaves its
  // high bits unused.
  pa_channel_map m{};
  for (unsigned bit = 0; bit < 18 && m.channels < f.nChannels; ++bit)
    if (mask & (1u << bit)) m.map[m.channels++] = positions[bit];
  if (m.channels == f.nChannels && f.nChannels > 0) {
    // A mono format's mask is usually front center (0x4), while PulseAudio has a position of its
    // own for mono.
    if (m.channels == 1 && m.map[0] == PA_CHANNEL_POSITION_FRONT_CENTER)
      m.map[0] = PA_CHANNEL_POSITION_MONO;
    return m;
  }
  return map;
}

// The device period: the render period and the capture packet. On PulseAudio 4 ms gave about
// 17-20 ms end to end through the relay with no dropout or one in 20 s (3 ms was no faster and
// dropped out more often, 5 ms added latency); PipeWire's pulse server works in quanta of about
// 21 ms at its defaults, so smaller periods there only cause underruns.
REFERENCE_TIME defaultPeriod100ns(bool pipewire) { return pipewire ? 213333 : 40000; }

// ---- the world -----------------------------------------------------------------------------

class World;

// Reference counting shared by every object of the back end; the world counts the live ones.
template <typename Base>
class Object : public Base {
 public:
  // Defined after World, as is the destructor, because both change World::live and World is only
  // declared at this point.
  explicit Object(std::shared_ptr<World> world);
  virtual ~Object();
  ULONG AddRef() override { return ++refs_; }
  // The count is kept in a local because the members are gone after the delete. Decrement and test
  // use one atomic result, so when two threads release at once just one of them sees zero.
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // IUnknown and the interfaces that answers() names, all through the one interface chain.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || answers(iid)) {
      *object = static_cast<Base*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  // Holds the world as long as the object lives, so a caller may drop the back end before the
  // interfaces it got from it.
  std::shared_ptr<World> world_;
  // A class that does not override this answers to IUnknown alone, as SessionEnumerator and
  // DeviceCollection do.
  virtual bool answers(REFIID) const { return false; }

 private:
  // Starts at one: the reference of whoever called new, mostly handed on to the caller through an
  // out parameter.
  std::atomic<ULONG> refs_{1};
};

// Owns the server connection, the registered notification clients and the count of live objects.
// mutex_ guards the connection and the pipewire flag, clientsMutex_ the client list, and no method
// takes one while it holds the other. The world must be owned by a shared_ptr, since it gives
// shared and weak pointers to itself to its objects and to the connection's event handler.
class World : public AudioBackend, public std::enable_shared_from_this<World> {
 public:
  HRESULT createDeviceEnumerator(IMMDeviceEnumerator** enumerator) override;
  HRESULT activateAudioInterfaceAsync(LPCWSTR path, REFIID iid, PROPVARIANT* params,
                                      IActivateAudioInterfaceCompletionHandler* handler,
                                      IActivateAudioInterfaceAsyncOperation** operation) override;
  long liveObjects() const override { return live.load(); }

  // The connection, opened again when the server went away (streams keep the one they had).
  std::shared_ptr<Connection> connection(std::string* error = nullptr) {
    std::lock_guard lock(mutex_);
    // A connection that still stands is shared by its callers. The lock is held while a new one
    // opens, so two callers that find it gone do not open two. Null comes back when the server
    // cannot be reached, and the next call tries again.
    if (!conn_ || !conn_->connected()) {
      conn_ = Connection::open("ovx", error);
      if (conn_) {
        ServerInfo info;
        // When this query fails the flag keeps its last value, false at first. It picks the period
        // in defaultPeriod100ns.
        if (conn_->serverInfo(info)) pipewire_ = info.pipewire;
        installHandlerLocked();
      }
    }
    return conn_;
  }
  bool pipewire() {
    std::lock_guard lock(mutex_);
    return pipewire_;
  }

  // A client registered twice stands in the list twice, hears each event twice and needs two
  // unregister calls. The reference taken here is held until then, or until the world is
  // destroyed.
  void registerClient(IMMNotificationClient* c) {
    c->AddRef();
    std::lock_guard lock(clientsMutex_);
    clients_.push_back(c);
  }
  bool unregisterClient(IMMNotificationClient* c) {
    IMMNotificationClient* found = nullptr;
    {
      std::lock_guard lock(clientsMutex_);
      auto it = std::find(clients_.begin(), clients_.end(), c);
      if (it == clients_.end()) return false;
      found = *it;
      clients_.erase(it);
    }
    // Released outside the lock: this may be the last reference, and a client's destructor that
    // calls back into the world would need clientsMutex_ again.
    found->Release();
    return true;
  }

  ~World() override {
    {
      std::lock_guard lock(mutex_);
      if (conn_) conn_->setDeviceEventHandler(nullptr);
    }
    std::lock_guard lock(clientsMutex_);
    for (auto* c : clients_) c->Release();
  }

  std::atomic<long> live{0};

 private:
  void installHandlerLocked() {
    // A weak pointer, because the world owns the connection and the connection holds the handler:
    // a shared one would close a circle and the world would never be destroyed. The caller holds
    // mutex_.
    std::weak_ptr<World> weak = weak_from_this();
    conn_->setDeviceEventHandler([weak](const DeviceEvent& e) {
      if (auto self = weak.lock()) self->dispatch(e);
    });
  }
  // On the loop thread: hand the event to every registered client.
  void dispatch(const DeviceEvent& e) {
    // The list is copied and each client given a reference under the lock, then called without it.
    // So a client may register or unregister from inside its callback, and one that is
    // unregistered meanwhile stays alive until its call returns, though it may still get this one
    // event.
    std::vector<IMMNotificationClient*> list;
    {
      std::lock_guard lock(clientsMutex_);
      list = clients_;
      for (auto* c : list) c->AddRef();
    }
    std::wstring id = e.name.empty() ? std::wstring() : toWide(endpointId(e.sink, e.name));
    for (auto* c : list) {
      switch (e.kind) {
        case DeviceEventKind::added:
          c->OnDeviceAdded(id.c_str());
          break;
        case DeviceEventKind::removed:
          // A removal is told in two calls, the state change before the removal, so a client that
          // handles just one of them still learns of it.
          c->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_NOTPRESENT);
          c->OnDeviceRemoved(id.c_str());
          break;
        case DeviceEventKind::defaultChanged:
          // The server has one default per direction while the interface has three roles, so a
          // change is announced once for each role. An empty name means that there is no default
          // and becomes a null id.
          for (ERole role : {eConsole, eMultimedia, eCommunications})
            c->OnDefaultDeviceChanged(e.sink ? eRender : eCapture, role,
                                      e.name.empty() ? nullptr : id.c_str());
          break;
      }
      c->Release();
    }
  }

  std::mutex mutex_;
  std::shared_ptr<Connection> conn_;
  bool pipewire_ = false;
  std::mutex clientsMutex_;
  std::vector<IMMNotificationClient*> clients_;
};

template <typename Base>
Object<Base>::Object(std::shared_ptr<World> world) : world_(std::move(world)) {
  ++world_->live;
}
template <typename Base>
Object<Base>::~Object() {
  --world_->live;
}

// The endpoints of one flow as the server lists them now.
bool listEndpoints(Connection& conn, bool sink, std::vector<DeviceEntry>& out) {
  // Monitors are left out here and in lookupEndpoint, so a sink's monitor can be neither listed
  // nor opened as a capture endpoint; loopback on the sink reaches it instead. On failure the list
  // is empty.
  out.clear();
  std::vector<DeviceEntry> all;
  if (!(sink ? conn.sinks(all) : conn.sources(all))) return false;
  for (auto& d : all)
    if (!d.monitor) out.push_back(d);
  return true;
}

// The entry in out counts only when the result is true: the name of a monitor is found and still
// refused.
bool lookupEndpoint(Connection& conn, bool sink, const std::string& name, DeviceEntry& out) {
  return conn.findDevice(sink, name, out) && !out.monitor;
}

// ---- property store ------------------------------------------------------------------------

class PropertyStore final : public Object<IPropertyStore> {
 public:
  PropertyStore(std::shared_ptr<World> w, std::wstring name)
      : Object(std::move(w)), name_(std::move(name)) {}
  bool answers(REFIID iid) const override { return iid == IID_IPropertyStore; }
  HRESULT GetCount(DWORD* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
    if (!key) return E_POINTER;
    if (index != 0) return E_INVALIDARG;
    *key = PKEY_Device_FriendlyName;
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    PropVariantInit(value);
    if (key == PKEY_Device_FriendlyName) {
      // The type is set only once the string is there, so a failed allocation leaves an empty
      // variant that PropVariantClear can take.
      value->pwszVal = taskWide(name_);
      if (!value->pwszVal) return E_OUTOFMEMORY;
      value->vt = VT_LPWSTR;
    }
    return S_OK;  // other keys (effect settings) are not kept by the server: empty
  }

 private:
  std::wstring name_;
};

// ---- endpoint volume -----------------------------------------------------------------------

class EndpointVolume final : public Object<IAudioEndpointVolume> {
 public:
  EndpointVolume(std::shared_ptr<World> w, bool sink, std::string name)
      : Object(std::move(w)), sink_(sink), name_(std::move(name)) {}
  bool answers(REFIID iid) const override { return iid == IID_IAudioEndpointVolume; }
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    if (!level) return E_POINTER;
    DeviceEntry d;
    HRESULT hr = read(d);
    if (FAILED(hr)) return hr;
    // The loudest channel stands for the whole endpoint. PA_VOLUME_NORM is 100 percent and the
    // server allows more, so a sink at 150 percent reads as 1.0.
    double v =
        d.volume.channels ? static_cast<double>(pa_cvolume_max(&d.volume)) / PA_VOLUME_NORM : 0.0;
    *level = static_cast<float>(std::clamp(v, 0.0, 1.0));
    return S_OK;
  }
  HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID) override {
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;  // NaN too
    DeviceEntry d;
    HRESULT hr = read(d);
    if (FAILED(hr)) return hr;
    // PA_VOLUME_NORM is 65536, so a level of 0.5 becomes 32768.
    auto v = static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM));
    pa_cvolume cv = d.volume;
    // Scaling brings the loudest channel to v and the others along in proportion: channels at 40
    // and 20 percent, set to 0.8, go to 80 and 40. When all are silent there are no proportions to
    // keep, so every channel gets v; two channels are assumed when the device states none.
    if (cv.channels == 0 || pa_cvolume_max(&cv) == PA_VOLUME_MUTED)
      pa_cvolume_set(&cv, d.spec.channels ? d.spec.channels : 2, v);
    else
      pa_cvolume_scale(&cv, v);  // keeps the balance between channels
    auto conn = world_->connection();
    if (!conn || !conn->setVolume(sink_, name_, cv)) return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
  }
  HRESULT GetMute(BOOL* muted) override {
    if (!muted) return E_POINTER;
    DeviceEntry d;
    HRESULT hr = read(d);
    if (FAILED(hr)) return hr;
    *muted = d.muted ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT SetMute(BOOL muted, LPCGUID) override {
    auto conn = world_->connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (!conn->setMute(sink_, name_, muted != FALSE)) return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
  }

 private:
  // Asks the server anew on each call, since other programs can change volume and mute at any
  // time. The two error codes tell a server that is gone from a device that is gone.
  HRESULT read(DeviceEntry& d) {
    auto conn = world_->connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (!conn->findDevice(sink_, name_, d)) return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
  }
  bool sink_;
  std::string name_;
};

// ---- audio sessions ------------------------------------------------------------------------

class SessionControl final : public Object<IAudioSessionControl2> {
 public:
  // Holds the process id and state as they were when the sessions were enumerated. GetState does
  // not ask the server again, so a caller that wants the present state must enumerate anew.
  SessionControl(std::shared_ptr<World> w, DWORD pid, AudioSessionState state)
      : Object(std::move(w)), pid_(pid), state_(state) {}
  bool answers(REFIID iid) const override {
    return iid == IID_IAudioSessionControl || iid == IID_IAudioSessionControl2;
  }
  HRESULT GetState(AudioSessionState* state) override {
    if (!state) return E_POINTER;
    *state = state_;
    return S_OK;
  }
  HRESULT GetProcessId(DWORD* pid) override {
    if (!pid) return E_POINTER;
    *pid = pid_;
    return S_OK;
  }

 private:
  DWORD pid_;
  AudioSessionState state_;
};

struct SessionInfo {
  DWORD pid;
  AudioSessionState state;
};

class SessionEnumerator final : public Object<IAudioSessionEnumerator> {
 public:
  SessionEnumerator(std::shared_ptr<World> w, std::vector<SessionInfo> s)
      : Object(std::move(w)), sessions_(std::move(s)) {}
  HRESULT GetCount(int* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<int>(sessions_.size());
    return S_OK;
  }
  HRESULT GetSession(int index, IAudioSessionControl** session) override {
    if (!session) return E_POINTER;
    *session = nullptr;
    if (index < 0 || index >= static_cast<int>(sessions_.size())) return E_INVALIDARG;
    *session = new SessionControl(world_, sessions_[index].pid, sessions_[index].state);
    return S_OK;
  }

 private:
  std::vector<SessionInfo> sessions_;
};

// Sessions of a sink: its sink inputs, one session per process (streams without a process id
// form one session of process 0), in the order the server lists them. A session plays while
// one of its streams is not corked.
class SessionManager final : public Object<IAudioSessionManager2> {
 public:
  SessionManager(std::shared_ptr<World> w, bool sink, std::string name)
      : Object(std::move(w)), sink_(sink), name_(std::move(name)) {}
  bool answers(REFIID iid) const override { return iid == IID_IAudioSessionManager2; }
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    if (!sessions) return E_POINTER;
    *sessions = nullptr;
    auto conn = world_->connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    std::vector<SessionInfo> list;
    // A capture endpoint answers with an empty list rather than an error.
    if (sink_) {
      DeviceEntry d;
      std::vector<SinkInputEntry> inputs;
      // Sink inputs name their sink by index while the manager holds only its name, so the index
      // is looked up first.
      if (!conn->findDevice(true, name_, d)) return AUDCLNT_E_DEVICE_INVALIDATED;
      if (!conn->sinkInputs(inputs)) return E_FAIL;
      for (auto& in : inputs) {
        if (in.sink != d.index) continue;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const SessionInfo& s) { return s.pid == in.pid; });
        // The first stream of a process makes its session, and later ones can only raise it to
        // active. With process 100 corked, process 0 playing and process 100 playing, the list is
        // 100 active, 0 active; a corked stream after a playing one changes nothing.
        AudioSessionState st = in.corked ? AudioSessionStateInactive : AudioSessionStateActive;
        if (it == list.end())
          list.push_back({in.pid, st});
        else if (st == AudioSessionStateActive)
          it->state = st;
      }
    }
    *sessions = new SessionEnumerator(world_, std::move(list));
    return S_OK;
  }

 private:
  bool sink_;
  std::string name_;
};

// ---- streams: the client and its services --------------------------------------------------

// What the client and its services share: the stream, its format and the event.
struct StreamState {
  std::mutex mutex;  // set-up calls only, never the streaming calls
  // Set last by Initialize, when the other fields are filled in, and atomic because
  // GetCurrentPadding reads it without the mutex.
  std::atomic<bool> initialized{false};
  bool started = false;
  bool capture = false;  // capture or loopback
  bool eventDriven = false;
  // Belongs to the caller; nothing here duplicates or closes the handle.
  HANDLE event = nullptr;
  WAVEFORMATEX format{};
  std::uint32_t frameBytes = 0;
  std::uint32_t bufferFrames = 0;
  std::uint32_t periodFrames = 0;
  std::unique_ptr<CaptureStream> captureStream;
  std::unique_ptr<RenderStream> renderStream;
  std::vector<std::uint8_t> staging;  // render: the buffer GetBuffer hands out
  std::uint32_t staged = 0;           // render: frames handed out by the last GetBuffer
  // Points into captureStream or into the client's process mixer, and is null for a render client.
  PacketQueue* queue = nullptr;       // capture: where packets wait
  std::atomic<bool> lostFlag{false};  // capture without a stream of its own (process loopback)

  bool lost() const {
    if (captureStream && captureStream->lost()) return true;
    if (renderStream && renderStream->lost()) return true;
    return lostFlag.load(std::memory_order_acquire);
  }
};

class CaptureClient final : public Object<IAudioCaptureClient> {
 public:
  CaptureClient(std::shared_ptr<World> w, std::shared_ptr<StreamState> s, IUnknown* owner)
      : Object(std::move(w)), s_(std::move(s)), owner_(owner) {
    // Keeps the audio client alive. The queue of a process loopback lives in that client's mixer
    // and not in the shared state, so holding s_ alone would not keep it.
    owner_->AddRef();
  }
  ~CaptureClient() override { owner_->Release(); }
  bool answers(REFIID iid) const override { return iid == IID_IAudioCaptureClient; }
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
    // No copy is made here: the caller reads the packet at the front of the queue, which stays
    // there until ReleaseBuffer pops it. AUDCLNT_S_BUFFER_EMPTY is a success code, so a caller has
    // to test for it and not just for failure; the outputs are null and zero then.
    if (!s_->queue->front(&d, &n, &f, &qpc, &pos)) return AUDCLNT_S_BUFFER_EMPTY;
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
    // A packet is taken whole or not at all. Zero frames leaves it at the front, so the next
    // GetBuffer returns it again; a count other than the one handed out is refused. Clearing held_
    // keeps a second release from popping a packet the caller has not seen.
    if (frames == 0) return S_OK;
    if (frames != held_) return AUDCLNT_E_INVALID_SIZE;
    held_ = 0;
    s_->queue->pop();
    return S_OK;
  }
  HRESULT GetNextPacketSize(UINT32* frames) override {
    if (!frames) return E_POINTER;
    *frames = 0;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    *frames = s_->queue->nextFrames();
    return S_OK;
  }

 private:
  std::shared_ptr<StreamState> s_;
  IUnknown* owner_;
  std::uint32_t held_ = 0;
};

class RenderClient final : public Object<IAudioRenderClient> {
 public:
  RenderClient(std::shared_ptr<World> w, std::shared_ptr<StreamState> s, IUnknown* owner)
      : Object(std::move(w)), s_(std::move(s)), owner_(owner) {
    owner_->AddRef();
  }
  ~RenderClient() override { owner_->Release(); }
  bool answers(REFIID iid) const override { return iid == IID_IAudioRenderClient; }
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    // Not null here: GetService makes a RenderClient only for an initialized client that does not
    // capture, and Initialize has opened the render stream of such a client.
    RenderStream* rs = s_->renderStream.get();
    if (rs->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    std::uint32_t padding = rs->padding();
    // The numbers are unsigned, so a padding above the buffer size must give no room instead of a
    // huge number. With a buffer of 384 frames and 240 queued there is room for 144, and a request
    // for 192 is refused. Staging holds bufferFrames frames, so a granted request fits.
    std::uint32_t room = s_->bufferFrames > padding ? s_->bufferFrames - padding : 0;
    if (frames > room) return AUDCLNT_E_BUFFER_TOO_LARGE;
    s_->staged = frames;
    *data = s_->staging.data();
    return S_OK;
  }
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override {
    RenderStream* rs = s_->renderStream.get();
    if (rs->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    // Fewer frames than were handed out may be written, but not more. The grant is cleared before
    // the write, so the buffer has to be asked for again even when the write fails.
    if (frames > s_->staged) return AUDCLNT_E_INVALID_SIZE;
    s_->staged = 0;
    if (frames == 0) return S_OK;
    // Null data stands for silence, so the staged bytes are not used when the caller sets the
    // silent flag.
    if (!rs->write((flags & AUDCLNT_BUFFERFLAGS_SILENT) ? nullptr : s_->staging.data(), frames))
      return rs->lost() ? AUDCLNT_E_DEVICE_INVALIDATED : AUDCLNT_E_BUFFER_TOO_LARGE;
    return S_OK;
  }

 private:
  std::shared_ptr<StreamState> s_;
  IUnknown* owner_;
};

// The play position in microseconds.
class AudioClock final : public Object<IAudioClock> {
 public:
  AudioClock(std::shared_ptr<World> w, std::shared_ptr<StreamState> s, IUnknown* owner)
      : Object(std::move(w)), s_(std::move(s)), owner_(owner) {
    owner_->AddRef();
  }
  ~AudioClock() override { owner_->Release(); }
  bool answers(REFIID iid) const override { return iid == IID_IAudioClock; }
  // Positions are in microseconds, so a million ticks make a second whatever the sample rate.
  HRESULT GetFrequency(UINT64* frequency) override {
    if (!frequency) return E_POINTER;
    *frequency = 1000000;
    return S_OK;
  }
  HRESULT GetPosition(UINT64* position, UINT64* qpcPosition) override {
    if (!position) return E_POINTER;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    std::uint64_t usec = 0, qpc = 0;
    if (s_->renderStream) {
      if (!s_->renderStream->position(&usec, &qpc)) return E_FAIL;  // no position reported yet
    } else {
      // Capture: frames handed out so far.
      qpc = monotonicNow100ns();
      // The position is that of the packet waiting at the front, turned into time by the rate:
      // 4800 frames at 48000 Hz give 100000. An empty queue has no position to give, so the call
      // fails then.
      std::uint64_t pos = 0;
      std::uint32_t frames = 0;
      if (s_->queue->front(nullptr, &frames, nullptr, nullptr, &pos))
        usec = pos * 1000000ull / s_->format.nSamplesPerSec;
      else
        return E_FAIL;
    }
    *position = usec;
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
  IUnknown* owner_;
};

// Base of the two audio clients (an endpoint's, and the process loopback's).
class ClientBase : public Object<IAudioClient> {
 public:
  using Object::Object;
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAudioClient) {
      *object = static_cast<IAudioClient*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;  // IAudioClient2 (RAW) included: the server has no such mode
    return E_NOINTERFACE;
  }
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
    // Render counts its whole buffer, capture the one period it takes to fill a packet. The result
    // is in units of 100 ns: 384 frames at 48000 Hz are 80000, or 8 ms.
    std::uint32_t frames = s_->renderStream ? s_->bufferFrames : s_->periodFrames;
    *latency = static_cast<REFERENCE_TIME>(frames) * 10000000 / s_->format.nSamplesPerSec;
    return S_OK;
  }
  HRESULT GetCurrentPadding(UINT32* frames) override {
    if (!frames) return E_POINTER;
    *frames = 0;
    // A streaming call, so it takes no mutex and relies on the atomic flag. For capture the
    // padding is what waits in the queue, capped rather than wrapped when it exceeds 32 bits.
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s_->renderStream)
      *frames = s_->renderStream->padding();
    else
      *frames =
          static_cast<UINT32>(std::min<std::uint64_t>(s_->queue->queuedFrames(), 0xFFFFFFFFu));
    return S_OK;
  }
  HRESULT SetEventHandle(HANDLE event) override {
    if (!event) return E_INVALIDARG;
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (!s_->eventDriven) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    s_->event = event;
    // While the client runs, a new event takes effect at once; otherwise it is only kept for Start
    // to connect.
    if (s_->started) connectEvent(true);
    return S_OK;
  }
  HRESULT Start() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->lost()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (s_->eventDriven && !s_->event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    if (s_->started) return AUDCLNT_E_NOT_STOPPED;
    // Connected before the streams start so that the first packet can already signal, and let go
    // again when they do not start.
    connectEvent(true);
    if (!startStreams()) {
      connectEvent(false);
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    s_->started = true;
    return S_OK;
  }
  HRESULT Stop() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    // The event is let go first: once Stop returns the caller may close it.
    connectEvent(false);
    if (s_->lost()) {
      // Cleared on this path too, so that a later Reset is not refused as still running.
      s_->started = false;
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    if (!s_->started) return S_FALSE;
    s_->started = false;
    stopStreams();
    return S_OK;
  }
  HRESULT Reset() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s_->started) return AUDCLNT_E_NOT_STOPPED;
    // Throws away the packets left from the last run, so the next Start does not begin with old
    // audio. nextFrames gives zero once the queue is empty, which ends the loop.
    if (s_->queue)
      while (s_->queue->nextFrames()) s_->queue->pop();
    return S_OK;
  }
  // Each call makes a new service object that shares s_ and holds a reference on this client. The
  // capture and render services exclude each other by s_->capture; the clock serves both kinds.
  HRESULT GetService(REFIID iid, void** service) override {
    if (!service) return E_POINTER;
    *service = nullptr;
    std::lock_guard lock(s_->mutex);
    if (!s_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (iid == IID_IAudioCaptureClient) {
      if (!s_->capture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *service = static_cast<IAudioCaptureClient*>(new CaptureClient(world_, s_, this));
      return S_OK;
    }
    if (iid == IID_IAudioRenderClient) {
      if (s_->capture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      *service = static_cast<IAudioRenderClient*>(new RenderClient(world_, s_, this));
      return S_OK;
    }
    if (iid == IID_IAudioClock) {
      *service = static_cast<IAudioClock*>(new AudioClock(world_, s_, this));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The derived part is already gone here, so this runs ClientBase's own connectEvent, which acts
  // on the endpoint streams. A process loopback has closed its mixer in its own destructor before.
  ~ClientBase() override {
    std::lock_guard lock(s_->mutex);
    connectEvent(false);
  }

 protected:
  // Signals the caller's event from the stream callbacks while connected.
  virtual void connectEvent(bool on) {
    HANDLE ev = on ? s_->event : nullptr;
    std::function<void()> fn;
    // The handle is copied into the function, so a callback never reads s_->event, which a client
    // thread may be changing. An empty function turns the signal off.
    if (ev) fn = [ev] { SetEvent(ev); };
    if (s_->captureStream) s_->captureStream->setNotify(fn);
    if (s_->renderStream) s_->renderStream->setNotify(fn);
  }
  virtual bool startStreams() {
    if (s_->captureStream) return s_->captureStream->start();
    if (s_->renderStream) return s_->renderStream->start();
    return false;
  }
  virtual void stopStreams() {
    if (s_->captureStream) s_->captureStream->stop();
    if (s_->renderStream) s_->renderStream->stop();
  }

  std::shared_ptr<StreamState> s_ = std::make_shared<StreamState>();
};

// The audio client of an endpoint.
class EndpointClient final : public ClientBase {
 public:
  EndpointClient(std::shared_ptr<World> w, DeviceEntry d, bool sink)
      : ClientBase(std::move(w)), device_(std::move(d)), sink_(sink) {
    mix_ = mixFormatOf(device_);
  }

  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    if (!format) return E_POINTER;
    *format = copyWaveFormat(mix_.Format);
    return *format ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
    // One period is all the back end offers, so the default and the minimum are the same.
    REFERENCE_TIME p = defaultPeriod100ns(world_->pipewire());
    if (defaultPeriod) *defaultPeriod = p;
    if (minimumPeriod) *minimumPeriod = p;
    return S_OK;
  }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                            WAVEFORMATEX** closest) override {
    if (closest) *closest = nullptr;
    if (!format) return E_POINTER;
    if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    // Three answers: S_OK for the mix format, S_FALSE with the mix format as the closest for one
    // that a stream can carry converted, and an error for the rest. In the S_FALSE case Initialize
    // succeeds only with AUTOCONVERTPCM.
    if (sameFormat(*format, mix_.Format)) return S_OK;
    if (sampleFormatOf(*format) == PA_SAMPLE_INVALID || format->nChannels == 0 ||
        format->nChannels > PA_CHANNELS_MAX)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (closest) *closest = copyWaveFormat(mix_.Format);
    return S_FALSE;
  }
  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME bufferDuration,
                     REFERENCE_TIME, const WAVEFORMATEX* format, LPCGUID) override {
    if (!format) return E_POINTER;
    std::lock_guard lock(s_->mutex);
    // The flag is set only at the very end, so a call that failed can be repeated on the same
    // client, for example with another format.
    if (s_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return E_INVALIDARG;
    const bool loopback = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    // Loopback records a sink's monitor, and a capture endpoint has none.
    if (loopback && !sink_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    pa_sample_format_t sf = sampleFormatOf(*format);
    if (sf == PA_SAMPLE_INVALID || format->nChannels == 0 || format->nChannels > PA_CHANNELS_MAX ||
        format->nSamplesPerSec == 0)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (!sameFormat(*format, mix_.Format) && !(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM))
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    auto conn = world_->connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;

    StreamSetup setup;
    setup.spec = {sf, format->nSamplesPerSec, static_cast<std::uint8_t>(format->nChannels)};
    setup.map = channelMapOf(*format);
    const std::uint32_t rate = format->nSamplesPerSec;
    // Times are in units of 100 ns, so frames are time * rate / 10000000, rounded down: 40000
    // gives 192 frames at 48000 Hz and 176 at 44100 Hz; 213333 gives 1023 at 48000 Hz.
    const auto period =
        static_cast<std::uint32_t>(defaultPeriod100ns(world_->pipewire()) * rate / 10000000);
    // A negative duration counts as zero; the minimum sizes below then apply.
    const auto wanted =
        static_cast<std::uint32_t>(std::max<REFERENCE_TIME>(bufferDuration, 0) * rate / 10000000);
    setup.periodFrames = period;
    s_->format = *format;
    // Only the plain header is kept, so no extra bytes may be announced behind it.
    s_->format.cbSize = 0;
    s_->frameBytes = static_cast<std::uint32_t>(pa_frame_size(&setup.spec));
    s_->periodFrames = period;
    s_->eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    int err = PA_OK;
    if (!sink_ || loopback) {
      setup.device = sink_ ? device_.monitorSource : device_.name;
      setup.bufferFrames = std::max(wanted, period);
      setup.streamName = loopback ? "loopback" : "capture";
      s_->captureStream = CaptureStream::open(conn, setup, nullptr, &err);
      if (!s_->captureStream) return resultFromPulseError(err);
      s_->capture = true;
      s_->queue = &s_->captureStream->queue();
      s_->bufferFrames = setup.bufferFrames;
    } else {
      setup.device = device_.name;
      // Two periods of buffer: the render side keeps a period and a quarter queued.
      setup.bufferFrames = std::max(wanted, 2 * period);
      setup.streamName = "playback";
      s_->renderStream = RenderStream::open(conn, setup, &err);
      if (!s_->renderStream) return resultFromPulseError(err);
      // Taken from the stream and not from the request. The room in RenderClient::GetBuffer and
      // the size of staging both go by this figure, so they must stay the same number.
      s_->bufferFrames = s_->renderStream->bufferFrames();
      s_->staging.assign(static_cast<std::size_t>(s_->bufferFrames) * s_->frameBytes, 0);
    }
    s_->initialized = true;
    return S_OK;
  }

 private:
  DeviceEntry device_;
  bool sink_;
  WAVEFORMATEXTENSIBLE mix_;
};

// ---- process loopback ----------------------------------------------------------------------

// Whether pid is root or one of its descendants (by the parent links in /proc).
bool inProcessTree(std::uint32_t pid, std::uint32_t root) {
  // Walks up the parent links with one /proc read a step. A process that ended meanwhile cannot be
  // read and counts as outside the tree. The depth limit ends a walk whose links change while it
  // runs.
  for (int depth = 0; pid > 1 && depth < 256; ++depth) {
    if (pid == root) return true;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    auto close = line.rfind(')');  // the command name may hold blanks and brackets
    if (close == std::string::npos) return false;
    char state = 0;
    unsigned parent = 0;
    // Behind the last bracket come the state letter and the parent's pid: "812 (my) app) S 640"
    // gives parent 640, while a search from the left would stop inside the name.
    if (std::sscanf(line.c_str() + close + 1, " %c %u", &state, &parent) != 2) return false;
    pid = parent;
  }
  // Reached when the walk came to pid 1 or 0 or ran out of steps. A root of 1 is matched here,
  // because the loop ends before it compares that pid; a root of 0 matches nothing.
  return pid == root && root != 0;
}

// Mixes one record stream per matching sink input into one packet queue. All of it runs on the
// main loop's thread, except open() and close(), which take the lock.
class ProcessMixer {
 public:
  ProcessMixer(std::shared_ptr<Connection> conn, std::uint32_t pid, bool include,
               pa_sample_spec spec, std::uint32_t periodFrames, std::uint32_t bufferFrames)
      : conn_(std::move(conn)), pid_(pid), include_(include), spec_(spec), period_(periodFrames) {
    // Room for the caller's buffer or a fifth of a second, whichever is longer, plus four packets:
    // at 48000 Hz with a period of 480 frames at least 9600 / 480 + 4 = 24 packets.
    queue_.init(static_cast<std::uint32_t>(pa_frame_size(&spec_)), period_,
                std::max<std::uint32_t>(bufferFrames, spec_.rate / 5) / period_ + 4);
    // Space to mix four periods at once; when more is due, tick() goes round several times.
    mix_.assign(static_cast<std::size_t>(period_) * 4 * spec_.channels, 0.0f);
  }

  bool open() {
    std::vector<SinkInputEntry> inputs;
    if (!conn_->sinkInputs(inputs)) return false;
    pa_threaded_mainloop_lock(conn_->loop());
    // Streams that already play come from the list, later ones through the listener. consider()
    // changes sources_ and watched_, so it needs the loop lock or the loop thread in both cases.
    for (auto& in : inputs) consider(in);
    conn_->addSinkInputListener(this, [this](std::uint32_t idx, bool removed) {
      if (removed) return;  // its stream ends by itself
      // The notice carries only an index, so the details are asked for, and consider() runs when
      // the answer arrives on the loop thread.
      pa_operation* op = pa_context_get_sink_input_info(
          conn_->context(), idx,
          [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
            // The reply closes with a call that has eol set and no entry; an error sets eol too,
            // to a negative value.
            if (eol || !i) return;
            SinkInputEntry e;
            e.index = i->index;
            e.sink = i->sink;
            const char* v = i->proplist
                                ? pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID)
                                : nullptr;
            e.pid = v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
            static_cast<ProcessMixer*>(ud)->consider(e);
          },
          this);
      if (op) pa_operation_unref(op);
    });
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn_->loop());
    // Created without a time, so it does not fire until setRunning(true) arms it.
    timer_ = api->time_new(api, nullptr, &ProcessMixer::onTimer, this);
    pa_threaded_mainloop_unlock(conn_->loop());
    return timer_ != nullptr;
  }

  void close() {
    // The lock keeps the loop thread out while the listener, the timer and the streams go, as each
    // of them calls back into this object.
    pa_threaded_mainloop_lock(conn_->loop());
    conn_->removeSinkInputListener(this);
    closing_ = true;
    if (timer_) pa_threaded_mainloop_get_api(conn_->loop())->time_free(timer_);
    timer_ = nullptr;
    sources_.clear();  // streams are disconnected under the lock
    pa_threaded_mainloop_unlock(conn_->loop());
  }

  // Client thread, under the client's mutex.
  void setRunning(bool on) {
    pa_threaded_mainloop_lock(conn_->loop());
    running_ = on;
    // Audio gathered before this moment is dropped and each source has to build up its margin
    // again, so a run does not begin with old sound.
    for (auto& s : sources_) {
      s->fill = 0;
      s->primed = false;
    }
    if (on) {
      // The clock starts now, so the first tick pays out the time since the start and not the time
      // spent stopped. A stop does not cancel the timer: its last shot finds running_ false and
      // does not arm it again.
      last_ = monotonicNow100ns();
      carry_ = 0;
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn_->loop());
      timeval tv;
      api->time_restart(timer_, pa_timeval_add(pa_gettimeofday(&tv), tickUsec()));
    }
    pa_threaded_mainloop_unlock(conn_->loop());
  }
  void setNotify(std::function<void()> fn) {
    // The loop thread holds this lock while it runs callbacks, so when the call returns the old
    // function is not running and will not be called again. Stop needs that before its caller may
    // close the event.
    pa_threaded_mainloop_lock(conn_->loop());
    notify_ = std::move(fn);
    pa_threaded_mainloop_unlock(conn_->loop());
  }
  PacketQueue& queue() { return queue_; }
  bool connectionLost() const { return lost_.load(std::memory_order_acquire); }

 private:
  // One recorded sink input. The fifo keeps its oldest frame at the start and holds up to
  // capacity() frames, fill of them in use. tick() mixes from it only while primed is set and
  // removes it once ended is set. Sources are held by pointer because the stream's callbacks keep
  // the address while sources_ grows and shrinks.
  struct Source {
    std::unique_ptr<CaptureStream> stream;
    std::vector<float> fifo;
    std::size_t fill = 0;  // frames
    bool primed = false;
    bool ended = false;
  };

  // 480 frames at 48000 Hz are 10000 microseconds.
  pa_usec_t tickUsec() const { return static_cast<pa_usec_t>(period_) * 1000000ull / spec_.rate; }
  std::size_t capacity() const { return static_cast<std::size_t>(period_) * 8; }

  bool matches(const SinkInputEntry& in) const {
    // A stream without a process id cannot be placed in the tree: it is left out when the tree is
    // wanted and taken when everything but the tree is. The same goes for a process that /proc no
    // longer shows.
    if (in.pid == 0) return !include_;
    return inProcessTree(in.pid, pid_) == include_;
  }

  // Loop thread (or lock held): open a stream on a sink input that matches.
  void consider(const SinkInputEntry& in) {
    // watched_ keeps a sink input from being recorded twice when a notice names one that already
    // has a stream. An index stays in the set after its stream has ended.
    if (closing_ || !matches(in) || watched_.count(in.index)) return;
    StreamSetup setup;
    setup.spec = spec_;
    pa_channel_map_init_extend(&setup.map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    setup.monitorSinkInput = in.index;
    setup.periodFrames = period_;
    setup.bufferFrames = period_ * 4;
    setup.streamName = "process loopback";
    // Streams run from the start (a stream still connecting cannot be corked or uncorked);
    // what they deliver while the client is stopped is dropped.
    setup.startCorked = false;
    setup.waitReady = false;  // the lock is held here
    auto src = std::make_unique<Source>();
    // The callbacks below are made before the Source moves into sources_; the move hands over the
    // pointer and leaves the address as it is.
    Source* raw = src.get();
    raw->fifo.assign(capacity() * spec_.channels, 0.0f);
    int err = 0;
    raw->stream = CaptureStream::open(
        conn_, setup,
        [this, raw](const void* data, std::uint32_t frames, std::uint64_t) {
          append(*raw, data, frames);
        },
        &err);
    // An input that cannot be recorded is skipped without failing the client. It is not put into
    // watched_, so a later notice about it tries again.
    if (!raw->stream) return;
    // A stream whose sink input ended (or that failed) is dropped at the next tick; that ends
    // nothing else.
    raw->stream->setEndHandler([raw](StreamEnd) { raw->ended = true; });
    watched_.insert(in.index);
    sources_.push_back(std::move(src));
  }

  void append(Source& s, const void* data, std::uint32_t frames) {
    // Also keeps fill at zero after setRunning(false), so nothing old waits for the next start.
    if (!running_) return;
    const std::size_t ch = spec_.channels;
    const std::size_t cap = capacity();
    // The stream was opened with spec_, which Initialize makes 32-bit float. Null data goes in as
    // silence of the same length, so the source keeps its place in time.
    const auto* in = static_cast<const float*>(data);
    for (std::uint32_t i = 0; i < frames; ++i) {
      if (s.fill == cap) {  // far behind: drop the oldest frame
        std::memmove(s.fifo.data(), s.fifo.data() + ch, (cap - 1) * ch * sizeof(float));
        --s.fill;
      }
      for (std::size_t c = 0; c < ch; ++c) s.fifo[s.fill * ch + c] = in ? in[i * ch + c] : 0.0f;
      ++s.fill;
    }
  }

  static void onTimer(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* ud) {
    auto* self = static_cast<ProcessMixer*>(ud);
    self->tick();
    // The timer fires once for each arming, so a tick has to set up the next. The interval need
    // not be exact, because tick() counts frames by the clock and not by the number of ticks.
    if (self->running_) {
      timeval tv;
      api->time_restart(e, pa_timeval_add(pa_gettimeofday(&tv), self->tickUsec()));
    }
  }

  // Emits the frames due since the last tick: each source adds what it has, once it has built
  // up a margin of one period (so that its fragments arriving late do not cut holes).
  void tick() {
    if (pa_context_get_state(conn_->context()) != PA_CONTEXT_READY) {
      lost_.store(true, std::memory_order_release);
      if (notify_) notify_();
      return;
    }
    // Ended sources are removed here and not in their end handler, since that handler belongs to
    // the very stream that would be destroyed. What was left in the fifo goes with them.
    for (auto it = sources_.begin(); it != sources_.end();) {
      if ((*it)->ended) {
        it = sources_.erase(it);
      } else {
        ++it;
      }
    }
    if (!running_) return;
    std::uint64_t now = monotonicNow100ns();
    // Time in units of 100 ns times the rate is frames times 10000000. The rest of the division is
    // carried to the next tick, so rounding does not add up to drift: 101000 units at 48000 Hz
    // give 484 frames and carry 8000000.
    std::uint64_t due100 = (now - last_) * spec_.rate + carry_;
    last_ = now;
    std::size_t frames = static_cast<std::size_t>(due100 / 10000000ull);
    carry_ = due100 % 10000000ull;
    const std::size_t ch = spec_.channels;
    const std::size_t maxFrames = mix_.size() / ch;
    // A late tick can owe more than mix_ holds, so the frames go out in chunks, oldest first. When
    // no source has anything to add the chunk is silence, and packets keep coming at the clock's
    // pace.
    while (frames > 0) {
      std::size_t n = std::min(frames, maxFrames);
      std::fill(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(n * ch), 0.0f);
      for (auto& s : sources_) {
        // A source joins once it holds this chunk and one period more: with 480 frames due and a
        // period of 480 that takes 960.
        if (!s->primed && s->fill >= n + period_) s->primed = true;
        if (!s->primed) continue;
        // A source that holds less than the chunk adds what it has and leaves silence behind it.
        // It then loses primed and must build up its margin before it is heard again.
        std::size_t k = std::min(s->fill, n);
        for (std::size_t i = 0; i < k * ch; ++i) mix_[i] += s->fifo[i];
        std::memmove(s->fifo.data(), s->fifo.data() + k * ch, (s->fill - k) * ch * sizeof(float));
        s->fill -= k;
        if (k < n) s->primed = false;
        // Keep the lag bounded: a source that runs ahead of the clock loses its oldest frames.
        std::size_t keep = 3 * static_cast<std::size_t>(period_);
        if (s->fill > keep) {
          std::size_t drop = s->fill - keep;
          std::memmove(s->fifo.data(), s->fifo.data() + drop * ch, keep * ch * sizeof(float));
          s->fill = keep;
        }
      }
      // The time of the chunk's first frame: now, less the frames still owed, less the margin of
      // one period. With 480 owed at 48000 Hz and a period of 480 that is 200000 units, or 20 ms,
      // before now. frames is lowered only after the push, so the next chunk gets a later time.
      std::uint64_t first = now - static_cast<std::uint64_t>(frames) * 10000000ull / spec_.rate -
                            static_cast<std::uint64_t>(period_) * 10000000ull / spec_.rate;
      queue_.push(mix_.data(), static_cast<std::uint32_t>(n), first, spec_.rate, 0);
      frames -= n;
    }
    // One signal a tick, given after every chunk is queued, so a woken client finds all of them.
    if (notify_) notify_();
  }

  std::shared_ptr<Connection> conn_;
  std::uint32_t pid_;
  bool include_;
  pa_sample_spec spec_;
  std::uint32_t period_;
  PacketQueue queue_;
  std::vector<float> mix_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::set<std::uint32_t> watched_;
  pa_time_event* timer_ = nullptr;
  bool running_ = false;
  bool closing_ = false;
  std::uint64_t last_ = 0, carry_ = 0;
  std::function<void()> notify_;
  std::atomic<bool> lost_{false};
};

class ProcessLoopbackClient final : public ClientBase {
 public:
  ProcessLoopbackClient(std::shared_ptr<World> w, std::uint32_t pid, bool include)
      : ClientBase(std::move(w)), pid_(pid), include_(include) {}
  ~ProcessLoopbackClient() override {
    // Closed before mixer_ is destroyed, so that its callbacks are taken off under the loop lock.
    // A client that was never initialized has no mixer.
    if (mixer_) mixer_->close();
  }

  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    // This device names no format of its own; the caller chooses one and passes it to Initialize.
    if (format) *format = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
    // 10 ms in units of 100 ns, which matches the packets of rate / 100 frames that Initialize
    // sets up.
    if (defaultPeriod) *defaultPeriod = 100000;
    if (minimumPeriod) *minimumPeriod = 100000;
    return S_OK;
  }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX* format,
                            WAVEFORMATEX** closest) override {
    if (closest) *closest = nullptr;
    if (!format) return E_POINTER;
    // Only 32-bit float passes, because the mixer adds samples as floats. Rate and channel count
    // are left to Initialize.
    return sampleFormatOf(*format) == PA_SAMPLE_FLOAT32LE ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME bufferDuration,
                     REFERENCE_TIME, const WAVEFORMATEX* format, LPCGUID) override {
    if (!format) return E_POINTER;
    std::lock_guard lock(s_->mutex);
    if (s_->initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (mode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    // The device offers nothing but loopback, so a caller has to ask for it.
    if (!(flags & AUDCLNT_STREAMFLAGS_LOOPBACK)) return E_INVALIDARG;
    if (sampleFormatOf(*format) != PA_SAMPLE_FLOAT32LE || format->nChannels == 0 ||
        format->nChannels > PA_CHANNELS_MAX || format->nSamplesPerSec == 0)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    auto conn = world_->connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format->nSamplesPerSec,
                        static_cast<std::uint8_t>(format->nChannels)};
    const std::uint32_t period = format->nSamplesPerSec / 100;  // 10 ms packets
    const auto wanted = static_cast<std::uint32_t>(std::max<REFERENCE_TIME>(bufferDuration, 0) *
                                                   format->nSamplesPerSec / 10000000);
    mixer_ = std::make_unique<ProcessMixer>(conn, pid_, include_, spec, period, wanted);
    if (!mixer_->open()) {
      mixer_.reset();
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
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
  }
  bool startStreams() override {
    // A mixer whose connection broke is not started again: Start answers that the device is
    // invalidated, and the caller has to activate a new client.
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
  std::unique_ptr<ProcessMixer> mixer_;
};

class ActivateOperation final : public Object<IActivateAudioInterfaceAsyncOperation> {
 public:
  // Takes over the reference the client was created with, so it adds none; the destructor gives it
  // back.
  ActivateOperation(std::shared_ptr<World> w, HRESULT result, IUnknown* object)
      : Object(std::move(w)), result_(result), object_(object) {}
  ~ActivateOperation() override {
    if (object_) object_->Release();
  }
  HRESULT GetActivateResult(HRESULT* activateResult, IUnknown** activated) override {
    if (!activateResult || !activated) return E_POINTER;
    *activateResult = result_;
    *activated = object_;
    // Each call gives the caller a reference of its own, so the client can outlive the operation.
    // On a null object there is nothing to count.
    if (object_) object_->AddRef();
    return S_OK;
  }

 private:
  HRESULT result_;
  IUnknown* object_;
};

// ---- devices and the enumerator ------------------------------------------------------------

class Device final : public Object<IMMDevice> {
 public:
  Device(std::shared_ptr<World> w, DeviceEntry d, bool sink)
      : Object(std::move(w)), d_(std::move(d)), sink_(sink) {}
  bool answers(REFIID iid) const override { return iid == IID_IMMDevice; }
  HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    auto conn = world_->connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // Looked up again because this object may be older than the last change of devices: one that
    // has gone is reported here and not at the first stream call. The audio client gets the fresh
    // entry, so its mix format is the present one.
    DeviceEntry now;
    if (!lookupEndpoint(*conn, sink_, d_.name, now)) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (iid == IID_IAudioClient) {
      *object = static_cast<IAudioClient*>(new EndpointClient(world_, now, sink_));
      return S_OK;
    }
    if (iid == IID_IAudioEndpointVolume) {
      *object = static_cast<IAudioEndpointVolume*>(new EndpointVolume(world_, sink_, d_.name));
      return S_OK;
    }
    if (iid == IID_IAudioSessionManager2) {
      *object = static_cast<IAudioSessionManager2*>(new SessionManager(world_, sink_, d_.name));
      return S_OK;
    }
    return E_NOINTERFACE;  // IAudioClient2 among them: no RAW mode
  }
  HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = new PropertyStore(world_, toWide(d_.description));
    return S_OK;
  }
  HRESULT GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = taskWide(toWide(endpointId(sink_, d_.name)));
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    auto conn = world_->connection();
    // Asked for on each call. A server that cannot be reached reads as a device that is not
    // present, and the call itself still succeeds.
    DeviceEntry now;
    *state = conn && lookupEndpoint(*conn, sink_, d_.name, now) ? DEVICE_STATE_ACTIVE
                                                                : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 private:
  // The entry as it was when this object was made; its name is what later lookups go by.
  DeviceEntry d_;
  bool sink_;
};

class DeviceCollection final : public Object<IMMDeviceCollection> {
 public:
  DeviceCollection(std::shared_ptr<World> w, std::vector<DeviceEntry> list, bool sink)
      : Object(std::move(w)), list_(std::move(list)), sink_(sink) {}
  HRESULT GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<UINT>(list_.size());
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (index >= list_.size()) return E_INVALIDARG;
    *device = new Device(world_, list_[index], sink_);
    return S_OK;
  }

 private:
  // A snapshot: devices that come or go later do not change it, so an index stays good as long as
  // the collection lives, though activating a device that has gone fails.
  std::vector<DeviceEntry> list_;
  bool sink_;
};

class Enumerator final : public Object<IMMDeviceEnumerator> {
 public:
  using Object::Object;
  bool answers(REFIID iid) const override { return iid == IID_IMMDeviceEnumerator; }
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                             IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    if (flow != eRender && flow != eCapture) return E_INVALIDARG;  // eAll is not needed here
    std::vector<DeviceEntry> list;
    // The devices the server lists are treated as active, so a mask without that bit gives an
    // empty collection and does not need the server.
    if (stateMask & DEVICE_STATE_ACTIVE) {
      auto conn = world_->connection();
      if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
      if (!listEndpoints(*conn, flow == eRender, list)) return E_FAIL;
    }
    *devices = new DeviceCollection(world_, std::move(list), flow == eRender);
    return S_OK;
  }
  // The role is ignored, as the server keeps one default per direction; World::dispatch announces
  // a change for all three roles to match.
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (flow != eRender && flow != eCapture) return E_INVALIDARG;
    auto conn = world_->connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    ServerInfo info;
    if (!conn->serverInfo(info)) return E_FAIL;
    const bool sink = flow == eRender;
    const std::string& name = sink ? info.defaultSink : info.defaultSource;
    DeviceEntry d;
    // A monitor as the default source is not a capture endpoint: no default then.
    if (name.empty() || !lookupEndpoint(*conn, sink, name, d)) return E_NOTFOUND;
    *device = new Device(world_, d, sink);
    return S_OK;
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    if (!id) return E_POINTER;
    bool sink = false;
    std::string name;
    // An id that cannot be parsed is answered like the id of a device that is gone.
    if (!parseEndpointId(toUtf8(id), sink, name)) return E_NOTFOUND;
    auto conn = world_->connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    DeviceEntry d;
    if (!lookupEndpoint(*conn, sink, name, d)) return E_NOTFOUND;
    *device = new Device(world_, d, sink);
    return S_OK;
  }
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    world_->registerClient(client);
    return S_OK;
  }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    return world_->unregisterClient(client) ? S_OK : E_NOTFOUND;
  }
};

HRESULT World::createDeviceEnumerator(IMMDeviceEnumerator** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = new Enumerator(shared_from_this());
  return S_OK;
}

HRESULT World::activateAudioInterfaceAsync(LPCWSTR path, REFIID iid, PROPVARIANT* params,
                                           IActivateAudioInterfaceCompletionHandler* handler,
                                           IActivateAudioInterfaceAsyncOperation** operation) {
  if (operation) *operation = nullptr;
  // All checks come before anything is created, so a failing return leaves no object behind and
  // the handler is not called.
  if (!handler || !path) return E_POINTER;
  if (std::wstring(path) != VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK) return E_NOTFOUND;
  if (!(iid == IID_IAudioClient)) return E_NOINTERFACE;
  if (!params || params->vt != VT_BLOB ||
      params->blob.cbSize != sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) || !params->blob.pBlobData)
    return E_INVALIDARG;
  // Copied out because a byte pointer need not be aligned for the structure.
  AUDIOCLIENT_ACTIVATION_PARAMS p;
  std::memcpy(&p, params->blob.pBlobData, sizeof p);
  if (p.ActivationType != AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK) return E_INVALIDARG;
  const auto mode = p.ProcessLoopbackParams.ProcessLoopbackMode;
  if (mode != PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE &&
      mode != PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE)
    return E_INVALIDARG;
  // Needed already here, since this connection's loop delivers the completion.
  auto conn = connection();
  if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;

  auto* client =
      new ProcessLoopbackClient(shared_from_this(), p.ProcessLoopbackParams.TargetProcessId,
                                mode == PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE);
  auto* op = new ActivateOperation(shared_from_this(), S_OK, static_cast<IAudioClient*>(client));
  // The completion comes on the main loop's thread, as an activation on another thread would.
  struct Completion {
    IActivateAudioInterfaceCompletionHandler* handler;
    ActivateOperation* op;
  };
  // The queued completion has its own reference on both objects and gives them back after the
  // call, so the caller may release its own at once.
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
  // The operation still has the reference it was created with. It goes to the caller, or is
  // dropped when the caller wants no operation; the completion's reference then keeps the object
  // until the handler has run.
  if (operation)
    *operation = op;
  else
    op->Release();
  return S_OK;
}

}  // namespace
}  // namespace korvane::platform::pulse

// Connects at once, so a missing server shows here as an error text and not at the first use, and
// the server's kind can be known before a client asks for a period. error is written only on
// failure.
std::shared_ptr<AudioBackend> openPulseBackend(std::string& error) {
  auto world = std::make_shared<korvane::platform::pulse::World>();
  std::string text;
  if (!world->connection(&text)) {
    error = text.empty() ? "cannot connect to the sound server" : text;
    return nullptr;
  }
  return world;
}
