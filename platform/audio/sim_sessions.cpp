// Audio sessions of a simulated render device: one per session of a process that plays on it,
// as the world's setup describes them.
#include <vector>

#include "platform/audio/sim_state.h"

namespace korvane::audio::sim {

namespace {

class SessionManager final : public Object<IAudioSessionManager2> {
 public:
  SessionManager(std::shared_ptr<World> w, int d) : Object(std::move(w)), device(d) {}
  HRESULT GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
    if (!sessions) return E_POINTER;
    *sessions = nullptr;
    // The list is filled under the mutex and handed over after its release, so the enumerator is
    // built from a snapshot. Failure returns inside the block leave the caller's pointer null.
    std::vector<SessionEntry> entries;
    {
      std::lock_guard lock(world().mutex);
      Device& d = *world().devices[static_cast<std::size_t>(device)];
      // An inactive device answers before takeFault is asked, so such a call takes no fault.
      if (d.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
      if (const HRESULT hr = takeFault(d.faults, "GetSessionEnumerator"); FAILED(hr)) return hr;
      // One entry for each matching session, not for each process: a process with two sessions on
      // this device appears twice with the same pid.
      for (const ProcessSetup& p : world().processes)
        for (const SessionSetup& s : p.sessions)
          if (s.device == d.setup.idUtf8) entries.push_back({p.pid, s.state, s.control2});
    }
    *sessions = newSessionEnumerator(worldPtr(), entries);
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
