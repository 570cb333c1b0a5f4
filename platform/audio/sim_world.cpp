#include "platform/audio/sim_world.h"

std::shared_ptr<AudioBackend> openSimWorld(const std::string&, const std::string& path, std::string& error) {
    error = path + ": the simulated world is not built yet";
    return nullptr;
}

std::shared_ptr<AudioBackend> openSimWorldFile(const std::string& path, std::string& error) {
    return openSimWorld("", path, error);
}

bool applySimEvent(AudioBackend&, const SimEvent&, std::string& error) {
    error = "not a simulated world";
    return false;
}

void flushSimRecordings(AudioBackend&) {}
