// Audio sessions of a sink: its sink inputs grouped by process.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/audio/pulse_world.h"

namespace korvane::audio::pulse {
namespace {

class SessionControl final : public Object<IAudioSessionControl2> {
 public:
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
    *session = new SessionControl(worldPtr(), sessions_[index].pid, sessions_[index].state);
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
    auto conn = world().connection();
    if (!conn) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    std::vector<SessionInfo> list;
    if (sink_) {
      DeviceEntry d;
      std::vector<SinkInputEntry> inputs;
      if (!conn->findDevice(true, name_, d)) return AUDCLNT_E_DEVICE_INVALIDATED;
      if (!conn->sinkInputs(inputs)) return E_FAIL;
      for (auto& in : inputs) {
        if (in.sink != d.index) continue;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const SessionInfo& s) { return s.pid == in.pid; });
        AudioSessionState st = in.corked ? AudioSessionStateInactive : AudioSessionStateActive;
        if (it == list.end())
          list.push_back({in.pid, st});
        else if (st == AudioSessionStateActive)
          it->state = st;
      }
    }
    *sessions = new SessionEnumerator(worldPtr(), std::move(list));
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
