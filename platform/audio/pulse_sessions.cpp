// Audio sessions of a sink: its sink inputs grouped by process.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/audio/pulse_world.h"

namespace korvane::audio::pulse {
namespace {

// Sessions of a sink: its sink inputs, one session per process (streams without a process id
// form one session of process 0), in the order the server lists them. A session plays while
// one of its streams is not corked.
class SessionManager final : public EndpointPart<IAudioSessionManager2> {
 public:
  using EndpointPart::EndpointPart;
  bool answers(REFIID iid) const override { return iid == IID_IAudioSessionManager2; }
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    if (!sessions) return E_POINTER;
    *sessions = nullptr;
    std::vector<SessionEntry> list;
    if (sink_) {
      std::shared_ptr<Connection> conn;
      DeviceEntry d;
      if (const HRESULT hr = lookup(conn, d); FAILED(hr)) return hr;
      std::vector<SinkInputEntry> inputs;
      if (!conn->sinkInputs(inputs)) return E_FAIL;
      for (auto& in : inputs) {
        if (in.sink != d.index) continue;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const SessionEntry& s) { return s.pid == in.pid; });
        AudioSessionState st = in.corked ? AudioSessionStateInactive : AudioSessionStateActive;
        if (it == list.end())
          list.push_back({in.pid, st});
        else if (st == AudioSessionStateActive)
          it->state = st;
      }
    } else if (!world().connection()) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    *sessions = newSessionEnumerator(worldPtr(), list);
    return S_OK;
  }
};

}  // namespace

IAudioSessionManager2* newSessionManager(std::shared_ptr<World> world, bool sink,
                                         std::string name) {
  return new SessionManager(std::move(world), sink, std::move(name));
}

}  // namespace korvane::audio::pulse
