#include "relay/recovery_loop.h"

#include <cstdio>

#include "audio-common/endpoints.h"
#include "platform/audio/audio_backend.h"
#include "relay/device_list.h"
#include "relay/error_report.h"

int runWithRecovery(const Options& options) {
  IMMDeviceEnumerator* enumerator = nullptr;
  const HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                      reinterpret_cast<void**>(&enumerator));
  if (FAILED(hr) || !enumerator) {
    printHresultError("MMDeviceEnumerator", FAILED(hr) ? hr : E_POINTER);
    return 1;
  }
  if (options.list) {
    const int code = printDeviceList(enumerator);
    releaseCom(enumerator);
    return code;
  }
  releaseCom(enumerator);
  std::fputs("error: not built yet\n", stderr);
  return 1;
}
