/*
 * Turns endpoint names into ids and back, leaves monitors out of the server's device lists, and
 * keeps one server connection that is opened on first use and replaced once it is down. Every
 * connection opened gets a handler that forwards device events to the registered notification
 * clients. A World must be owned by a shared_ptr, since its handler and the objects it hands out
 * refer back to it.
 */
#include "platform/audio/pulse_world.h"

#include <algorithm>

#include "platform/base/text_convert.h"

namespace korvane::audio::pulse {

std::string endpointId(bool sink, const std::string& name) {
  return (sink ? "sink:" : "source:") + name;
}

// "sink:hdmi" gives true, sink and "hdmi". A bare "sink:" gives false with the outputs already
// written, so use them only on true.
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

// The endpoints of one flow as the server lists them now.
bool listEndpoints(Connection& conn, bool sink, std::vector<DeviceEntry>& out) {
  out.clear();
  std::vector<DeviceEntry> all;
  if (!(sink ? conn.sinks(all) : conn.sources(all))) return false;
  for (auto& d : all)
    if (!d.monitor) out.push_back(d);
  return true;
}

bool lookupEndpoint(Connection& conn, bool sink, const std::string& name, DeviceEntry& out) {
  return conn.findDevice(sink, name, out) && !out.monitor;
}

// Opening happens under the mutex, so concurrent callers share one connection. Null when it fails;
// the next call tries again.
std::shared_ptr<Connection> World::connection(std::string* error) {
  std::lock_guard lock(mutex_);
  if (!conn_ || !conn_->connected()) {
    conn_ = Connection::open("ovx", error);
    if (conn_) {
      ServerInfo info;
      if (conn_->serverInfo(info)) pipewire_ = info.pipewire;
      installHandlerLocked();
    }
  }
  return conn_;
}

bool World::answers(std::string& error) {
  std::string text;
  if (connection(&text)) return true;
  error = text.empty() ? "cannot connect to the sound server" : text;
  return false;
}

bool World::pipewire() {
  std::lock_guard lock(mutex_);
  return pipewire_;
}

IAudioClient* World::newStreamClient(const DeviceEntry& device, bool sink) {
  return newEndpointClient(shared_from_this(), device, sink);
}

World::~World() {
  {
    std::lock_guard lock(mutex_);
    if (conn_) conn_->setDeviceEventHandler(nullptr);
  }
}

void World::installHandlerLocked() {
  // A strong reference would form a cycle (world, connection, handler) and the world would never
  // be destroyed.
  std::weak_ptr<World> weak = weak_from_this();
  conn_->setDeviceEventHandler([weak](const DeviceEvent& e) {
    if (auto self = weak.lock()) self->dispatch(e);
  });
}

void World::dispatch(const DeviceEvent& e) {
  std::wstring id = e.name.empty() ? std::wstring() : platform::toWide(endpointId(e.sink, e.name));
  // The snapshot lets a client register or unregister from within its callback.
  for (const Held<IMMNotificationClient>& c : notificationClients.snapshot()) {
    switch (e.kind) {
      case DeviceEventKind::added:
        c->OnDeviceAdded(id.c_str());
        break;
      case DeviceEventKind::removed:
        c->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_NOTPRESENT);
        c->OnDeviceRemoved(id.c_str());
        break;
      case DeviceEventKind::defaultChanged:
        // The server has one default per flow, so it is reported for all three roles.
        for (ERole role : {eConsole, eMultimedia, eCommunications})
          c->OnDefaultDeviceChanged(e.sink ? eRender : eCapture, role,
                                    e.name.empty() ? nullptr : id.c_str());
        break;
    }
  }
}

HRESULT World::createDeviceEnumerator(IMMDeviceEnumerator** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = newEnumerator(shared_from_this());
  return S_OK;
}

}  // namespace korvane::audio::pulse

std::shared_ptr<korvane::audio::AudioBackend> korvane::audio::openPulseBackend(std::string& error) {
  auto world = std::make_shared<pulse::World>();
  if (!world->answers(error)) return nullptr;
  return world;
}
