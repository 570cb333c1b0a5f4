// Audio sessions of a simulated render device: one per session of a process that plays on it,
// as the world's setup describes them.
#include <vector>

#include "platform/audio/sim_state.h"

namespace korvane::audio::sim {

namespace {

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
  bool answers(REFIID iid) const override {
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
  bool answers(REFIID) const override { return false; }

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
  bool answers(REFIID iid) const override { return iid == IID_IAudioSessionManager2; }

 private:
  int device;
};

}  // namespace

IAudioSessionManager2* newSessionManager(std::shared_ptr<World> world, int device) {
  return new SessionManager(std::move(world), device);
}

}  // namespace korvane::audio::sim
