// Stands in for the pulse back end until platform/audio/pulse provides it (delete this file then).
#include "platform/audio/audio_backend.h"

std::shared_ptr<AudioBackend> openPulseBackend(std::string& error) {
    error = "the pulse back end is not built yet (use KORVANE_AUDIO=sim:FILE)";
    return nullptr;
}
