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
class SessionManager final : public Object<IAudioSessionManager2> {
 public:
  SessionManager(std::shared_ptr<World> w, bool sink, std::string name)
      : Object(std::move(w)), sink_(sink), name_(std::move(name)) {}
  bool answers(REFIID iid) const override { return iid == IID_IAudioSessionManager2; }
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    if (!sessions) return E_POINTER;
    *sessions = nullptr;
    auto conn = world().connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    std::vector<SessionEntry> list;
    if (sink_) {
      DeviceEntry d;
      std::vector<SinkInputEntry> inputs;
      if (!conn->findDevice(true, name_, d)) return AUDCLNT_E_DEVICE_INVALIDATED;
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
    }
    *sessions = newSessionEnumerator(worldPtr(), list);
    return S_OK;
  }

 private:
  bool sink_;
  std::string name_;
};

}  // namespace

IAudioSessionManager2* newSessionManager(std::shared_ptr<World> world, bool sink,
                                         std::string name) {
  return new SessionManager(std::move(world), sink, std::move(name));
}

}  // namespace korvane::audio::pulse
