// The simulated world's state and its events: devices taken from the setup, scripted faults,
// and the world events (unplug, plug, disable, default changes, faults) with the notifications
// they cause.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio/sim_state.h"

namespace korvane::audio::sim {

World::World(WorldSetup s) : setup(std::move(s)), t0(Clock::now()) {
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

namespace {

bool faultMatches(const Fault& f, const char* call, const char* qualified) {
  return f.call == "*" || f.call == call || (qualified && f.call == qualified);
}

}  // namespace

// Takes a matching fault: its code, or S_OK.
HRESULT takeFault(std::vector<Fault>& faults, const char* call, const char* qualified) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!faultMatches(*it, call, qualified)) continue;
    const HRESULT code = it->code;
    if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
    return code;
  }
  return S_OK;
}

std::vector<std::function<void()>> World::notifyAll(
    const std::function<void(IMMNotificationClient*)>& call) {
  std::vector<std::function<void()>> calls;
  for (Held<IMMNotificationClient>& held : notificationClients.snapshot()) {
    IMMNotificationClient* c = held.release();  // released once called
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
  for (AudioClient* c : d.clients) {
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

}  // namespace korvane::audio::sim
