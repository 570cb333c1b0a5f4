#pragma once
// The pulse back end's world: the audio interfaces on a sound server reached through libpulse
// (PulseAudio, or PipeWire's pulse server).
//
// Render endpoints are sinks, capture endpoints the sources that are not monitors; an endpoint's
// id is "sink:NAME" or "source:NAME" and its friendly name the description. Loopback of a render
// endpoint records its monitor. Streams never move: a stream whose device goes away, that the
// server kills or moves, or that fails, is lost, and every later call on it answers
// AUDCLNT_E_DEVICE_INVALIDATED. There is no exclusive mode and no RAW mode: both are refused
// with the codes that make callers take their shared-mode path.
//
// The world holds the server connection (opened again after the server went away) and the
// registered notification clients; every object of the back end holds the world.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_backend.h"
#include "platform/audio/com_object.h"
#include "platform/audio/pulse_connection.h"
#include "platform/audio/shared_objects.h"

namespace korvane::audio::pulse {

class World : public AudioBackend, public std::enable_shared_from_this<World> {
 public:
  HRESULT createDeviceEnumerator(IMMDeviceEnumerator** enumerator) override;
  HRESULT activateAudioInterfaceAsync(LPCWSTR path, REFIID iid, PROPVARIANT* params,
                                      IActivateAudioInterfaceCompletionHandler* handler,
                                      IActivateAudioInterfaceAsyncOperation** operation) override;
  long liveObjects() const override { return objectCount.load(); }
  bool answers(std::string& error) override;

  // The connection, opened again when the server went away (streams keep the one they had).
  std::shared_ptr<Connection> connection(std::string* error = nullptr);
  bool pipewire();
  // The audio client of an endpoint: one on this back end's streams. A back end that moves the
  // audio through streams of its own (the pipewire back end) hands out its client instead.
  virtual IAudioClient* newStreamClient(const DeviceEntry& device, bool sink);

  ~World() override;

  std::atomic<long> objectCount{0};         // live objects of the back end
  NotificationClients notificationClients;  // called on the main loop's thread

 private:
  void installHandlerLocked();
  // On the loop thread: hand the event to every registered client.
  void dispatch(const DeviceEvent& e);

  std::mutex mutex_;
  std::shared_ptr<Connection> conn_;
  bool pipewire_ = false;
};

// Every object of the back end: counted by the world, which it keeps alive.
template <class Interface>
using Object = korvane::audio::Object<Interface, World>;

// An object of one endpoint (its volume, its sessions): it names the endpoint by flow and server
// name and looks it up at each call.
template <class Interface>
class EndpointPart : public Object<Interface> {
 public:
  EndpointPart(std::shared_ptr<World> world, bool sink, std::string name)
      : Object<Interface>(std::move(world)), sink_(sink), name_(std::move(name)) {}

 protected:
  // The endpoint as the server lists it now, and the connection it was read on.
  HRESULT lookup(std::shared_ptr<Connection>& conn, DeviceEntry& d) {
    conn = this->world().connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (!conn->findDevice(sink_, name_, d)) return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
  }

  const bool sink_;
  const std::string name_;
};

// An endpoint's id from its flow and server name, and back (false for an id of no endpoint).
std::string endpointId(bool sink, const std::string& name);
bool parseEndpointId(const std::string& id, bool& sink, std::string& name);

// The endpoints of one flow as the server lists them now (monitors left out).
bool listEndpoints(Connection& conn, bool sink, std::vector<DeviceEntry>& out);
// One endpoint by name; false when the server has none (or it is a monitor).
bool lookupEndpoint(Connection& conn, bool sink, const std::string& name, DeviceEntry& out);

// The objects that the world and its endpoints hand out (each file keeps its class).
IMMDeviceEnumerator* newEnumerator(std::shared_ptr<World> world);
IAudioClient* newEndpointClient(std::shared_ptr<World> world, DeviceEntry device, bool sink);
IAudioEndpointVolume* newEndpointVolume(std::shared_ptr<World> world, bool sink, std::string name);
IAudioSessionManager2* newSessionManager(std::shared_ptr<World> world, bool sink, std::string name);

}  // namespace korvane::audio::pulse
