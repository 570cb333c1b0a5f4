#pragma once
// The simulated audio world: devices, processes with audio sessions, clocks with drift, scripted
// faults and device changes, and render output written to WAV files. Its JSON form and semantics
// are described in sim_world.md.
#include <memory>
#include <string>

#include "platform/audio/audio_backend.h"

namespace korvane::audio {

// A world event, as the JSON "events" list holds them and tests may apply at once.
struct SimEvent {
  enum Kind { Unplug, Plug, SetDefault, Fail, Disable };
  Kind kind = Unplug;
  std::string device;  // device id
  // SetDefault: the role ("console", "multimedia", "communications" or "all").
  std::string role = "all";
  // Fail: the call that fails ("Initialize", "GetBuffer", ..., "*" for every stream call), the
  // code it answers, and how many times (0 = from now on).
  std::string call;
  HRESULT code = 0;
  int count = 0;
};

// Opens a simulated world from its JSON text; path names the source in error texts and is the
// folder that relative file names (WAV signals, recordings) are taken from. Null with the error
// text ("FILE: ...") when the text is not a valid world.
std::shared_ptr<AudioBackend> openSimWorld(const std::string& jsonText, const std::string& path,
                                           std::string& error);
// The same from a file.
std::shared_ptr<AudioBackend> openSimWorldFile(const std::string& path, std::string& error);

// Applies an event now (as if it were scheduled at this instant). False with the error text when
// the backend is not a simulated world or the event names an unknown device.
bool applySimEvent(AudioBackend& backend, const SimEvent& event, std::string& error);
// Writes every render recording to its file now (they are also written while streams run and when
// the world ends).
void flushSimRecordings(AudioBackend& backend);

}  // namespace korvane::audio
