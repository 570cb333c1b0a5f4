#include "relay/stream_thread.h"

#include <cstdint>

#include "relay/error_report.h"

namespace korvane::relay {

MmThreadRegistration* enterAudioThread(const char* name, int priority) {
  platform::setCurrentThreadName(name);
  std::uint32_t taskIndex = 0;
  MmThreadRegistration* mmcss = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
  if (mmcss) AvSetMmThreadPriority(mmcss, priority);
  return mmcss;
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
