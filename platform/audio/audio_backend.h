#pragma once
// The audio back end and its selection. A back end is one audio world: `pipewire` (a PipeWire
// server: native PipeWire streams, the rest through its pulse server), `pulse` (the sound server
// through libpulse: PulseAudio, or PipeWire's pulse server) or `sim` (a simulated world described
// by a JSON file, see sim_world.md). Programs pick it with the environment variable KORVANE_AUDIO
// ("pipewire", "pulse" or "sim:FILE"); without it, pipewire where a PipeWire server answers, else
// pulse. Tests may install one directly with setAudioBackend.
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_client.h"
#include "platform/audio/audio_sessions.h"
#include "platform/audio/device_enumerator.h"
#include "platform/audio/endpoint_volume.h"
#include "platform/audio/process_loopback.h"

// Value types of endpoint registry values.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

namespace korvane::audio {

// A process as the audio world knows it.
struct AudioProcess {
  DWORD pid = 0;
  DWORD parentPid = 0;
  std::wstring imagePath;  // full path of the executable; its file name is the process name
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  virtual HRESULT createDeviceEnumerator(IMMDeviceEnumerator** enumerator) = 0;
  virtual HRESULT activateAudioInterfaceAsync(
      LPCWSTR deviceInterfacePath, REFIID iid, PROPVARIANT* activationParams,
      IActivateAudioInterfaceCompletionHandler* completionHandler,
      IActivateAudioInterfaceAsyncOperation** operation) = 0;

  // The processes of the world: true with the list on a back end that simulates them; false when
  // the operating system's processes are the ones to look at.
  virtual bool listProcesses(std::vector<AudioProcess>& processes) {
    processes.clear();
    return false;
  }
  // The id under which this program's own streams play.
  virtual DWORD selfProcessId();

  // A value of an endpoint's effect settings (FxProperties), by the endpoint's GUID (the part of
  // its id after the last full stop, with braces) and the value's name. False when there is none.
  virtual bool readEndpointFxValue(const std::wstring& endpointGuid, const std::wstring& valueName,
                                   DWORD& type, std::vector<BYTE>& data) {
    (void)endpointGuid;
    (void)valueName;
    type = REG_NONE;
    data.clear();
    return false;
  }

  // Objects of this back end (enumerators, devices, clients, services, ...) not yet freed.
  virtual long liveObjects() const = 0;

  // Whether an event-driven shared output stream opened while a capture stream of this back end
  // lives plays in the cycle of that capture: what the client writes once it has taken the
  // cycle's packets is played in the same cycle, so that one thread can serve both streams of a
  // route without a period of its own (a PipeWire graph, which runs both in one cycle).
  virtual bool playsOutputInCaptureCycle() const { return false; }

  // Whether the system behind the back end answers now; false with the reason when it does not
  // (a sound server that has gone away). Back ends without such a server always answer.
  virtual bool answers(std::string& error) {
    (void)error;
    return true;
  }
};

// Opens a back end from a KORVANE_AUDIO value ("pipewire", "pulse", "sim:FILE"). Null with the
// error text set when it cannot be opened (unknown value, sim file unreadable or invalid, no sound
// server).
std::shared_ptr<AudioBackend> openAudioBackend(const std::string& choice, std::string& error);

// The process's back end: the one installed with setAudioBackend, else the one KORVANE_AUDIO names,
// opened on first use and kept. Null (with the error text) when it cannot be opened; a later call
// tries again.
std::shared_ptr<AudioBackend> currentAudioBackend(std::string* error = nullptr);
// Whether the process's back end can be opened and answers now; false with the reason (for
// example "cannot connect to the sound server: Connection refused") when it does not.
bool audioBackendAnswers(std::string& error);
// Installs a back end for the process (null: back to KORVANE_AUDIO on the next use).
void setAudioBackend(std::shared_ptr<AudioBackend> backend);

// The pulse back end (platform/audio/pulse_*); null with the error text when the sound server
// cannot be reached.
std::shared_ptr<AudioBackend> openPulseBackend(std::string& error);
// The pipewire back end (platform/audio/pipewire_*); null with the error text when no PipeWire
// server answers (natively and through its pulse server).
std::shared_ptr<AudioBackend> openPipewireBackend(std::string& error);

}  // namespace korvane::audio

// Creates CLSID_MMDeviceEnumerator (IID_IMMDeviceEnumerator) on the current back end. When the back
// end cannot be opened it prints one line naming the fault on standard error
// ("error: audio back end: ...") and answers REGDB_E_CLASSNOTREG; other classes answer the same
// without a line.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsCtx, REFIID iid, void** object);
