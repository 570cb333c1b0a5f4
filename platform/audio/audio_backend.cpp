/*
 * Chooses the process's audio back end and routes the two COM-style entry points to it. The back
 * end is kept behind backendMutex; it is opened on first use or replaced by setAudioBackend. Both
 * entry points fetch it anew on each call, so a replacement takes effect with the next one, and
 * their shared_ptr keeps the old one alive until a running call returns.
 */
#include "platform/audio/audio_backend.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/audio/sim_world.h"

namespace korvane::audio {

DWORD AudioBackend::selfProcessId() { return static_cast<DWORD>(::getpid()); }

std::shared_ptr<AudioBackend> openAudioBackend(const std::string& choice, std::string& error) {
  if (choice == "pulse") return openPulseBackend(error);
  if (choice == "pipewire") return openPipewireBackend(error);
  // Matches only at the start: "sim:world.json" gives the path "world.json", while "sim" without
  // the colon ends as an unknown value.
  if (choice.rfind("sim:", 0) == 0) {
    const std::string path = choice.substr(4);
    if (path.empty()) {
      error = "KORVANE_AUDIO=sim: needs a world file (sim:FILE)";
      return nullptr;
    }
    return openSimWorldFile(path, error);
  }
  error = "unknown KORVANE_AUDIO value \"" + choice + "\" (use pipewire, pulse or sim:FILE)";
  return nullptr;
}

namespace {

std::mutex backendMutex;
// Hands out a reference to the shared slot, so callers hold backendMutex for as long as they use
// it.
std::shared_ptr<AudioBackend>& installedBackend() {
  static std::shared_ptr<AudioBackend> backend;
  return backend;
}

}  // namespace

std::shared_ptr<AudioBackend> currentAudioBackend(std::string* error) {
  // Held while the back end is opened, so that two threads on first use get the same one. The
  // mutex is not recursive: nothing called from here may ask for the current back end again.
  std::lock_guard lock(backendMutex);
  std::shared_ptr<AudioBackend>& backend = installedBackend();
  if (backend) return backend;
  const char* value = std::getenv("KORVANE_AUDIO");
  std::string text;
  // An empty value counts as unset.
  if (value && *value) {
    backend = openAudioBackend(value, text);
  } else {
    // Native streams where a PipeWire server answers; else the sound server through libpulse.
    backend = openPipewireBackend(text);
    if (!backend) backend = openPulseBackend(text);
  }
  if (!backend && error) *error = text;
  return backend;
}

bool audioBackendAnswers(std::string& error) {
  std::shared_ptr<AudioBackend> backend = currentAudioBackend(&error);
  return backend && backend->answers(error);
}

void setAudioBackend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard lock(backendMutex);
  // If this drops the last reference, the old back end is destroyed with the mutex held, so its
  // destructor must not call back into these functions.
  installedBackend() = std::move(backend);
}

}  // namespace korvane::audio

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD /*clsCtx*/, REFIID iid,
                         void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return E_NOINTERFACE;
  if (!(clsid == CLSID_MMDeviceEnumerator)) return REGDB_E_CLASSNOTREG;
  if (!(iid == IID_IMMDeviceEnumerator) && !(iid == IID_IUnknown)) return E_NOINTERFACE;
  std::string error;
  std::shared_ptr<korvane::audio::AudioBackend> backend =
      korvane::audio::currentAudioBackend(&error);
  if (!backend) {
    std::fprintf(stderr, "error: audio back end: %s\n", error.c_str());
    return REGDB_E_CLASSNOTREG;
  }
  IMMDeviceEnumerator* enumerator = nullptr;
  const HRESULT hr = backend->createDeviceEnumerator(&enumerator);
  // The back end's own code is passed on, and *object is still null from above.
  if (FAILED(hr)) return hr;
  *object = enumerator;
  return S_OK;
}

HRESULT ActivateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID iid,
                                    PROPVARIANT* activationParams,
                                    IActivateAudioInterfaceCompletionHandler* completionHandler,
                                    IActivateAudioInterfaceAsyncOperation** operation) {
  if (operation) *operation = nullptr;
  std::shared_ptr<korvane::audio::AudioBackend> backend = korvane::audio::currentAudioBackend();
  if (!backend) return REGDB_E_CLASSNOTREG;
  return backend->activateAudioInterfaceAsync(deviceInterfacePath, iid, activationParams,
                                              completionHandler, operation);
}
