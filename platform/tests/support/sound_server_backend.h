#pragma once
// The audio back end of the tests against the private sound server: the one that
// scripts/with-sound-server names in KORVANE_AUDIO (pulse, or pipewire on PipeWire).
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/audio/audio_backend.h"

inline std::string soundServerBackendName() {
  const char* value = std::getenv("KORVANE_AUDIO");
  return value && *value ? value : "pulse";
}

inline std::shared_ptr<korvane::audio::AudioBackend> openSoundServerBackend(std::string& error) {
  return korvane::audio::openAudioBackend(soundServerBackendName(), error);
}
