/*
 * Ties an audio thread's priority and stream to a scope, and ends a run on failure through flags
 * in EngineShared.
 */
#include "relay/stream_thread.h"

#include <cstdint>

#include "relay/error_report.h"

namespace korvane::relay {

AudioThreadHold::AudioThreadHold(const char* name, int priority, IAudioClient* client)
    : client_(client) {
  platform::setCurrentThreadName(name);
  std::uint32_t taskIndex = 0;
  registration_ = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
  if (registration_) AvSetMmThreadPriority(registration_, priority);
}

AudioThreadHold::~AudioThreadHold() {
  // Stopped first, while any raised priority still holds.
  if (client_) client_->Stop();
  if (registration_) AvRevertMmThreadCharacteristics(registration_);
}

void endRunAsLost(EngineShared& shared) {
  // The reason is stored before stopRun, so a thread that sees the stop can already read why;
  // startStream keeps the same order.
  shared.deviceLost.store(true);
  shared.stopRun.store(true);
}

bool startStream(IAudioClient* client, const char* what, EngineShared& shared) {
  const HRESULT started = client->Start();
  if (SUCCEEDED(started)) return true;
  printHresultError(what, started);
  shared.startFailed.store(true);
  shared.stopRun.store(true);
  return false;
}

}  // namespace korvane::relay
