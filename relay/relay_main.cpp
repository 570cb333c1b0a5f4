#include "relay/relay_main.h"

#include <cstdio>
#include <exception>
#include <new>

#include "audio-common/console_ctrl.h"
#include "platform/base/com.h"
#include "platform/base/console.h"
#include "relay/error_report.h"
#include "relay/offline_render.h"
#include "relay/options.h"
#include "relay/recovery_loop.h"
#include "relay/service_loop.h"
#include "relay/service_status.h"

namespace korvane::relay {

namespace {

// A mode that cannot get its memory (a huge --block, say) ends with a message, not a crash.
template <typename Mode>
int runMode(Mode mode, const Options& options) {
  try {
    return mode(options);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "error: out of memory (block %llu frames)\n",
                 static_cast<unsigned long long>(options.block));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  }
  return 1;
}

}  // namespace

int relayMain(int argc, char** argv) {
  platform::ignoreBrokenPipeSignal();
  // The modes install consoleCtrlHandler once their devices are set up; it sets stopRequested.
  audio::bindConsoleStopFlag(&stopRequested);
  SetConsoleOutputCP(CP_UTF8);
  Options options;
  if (!parseOptions(argc, argv, options)) {
    printUsage();
    return 2;
  }
  if (options.help) {
    printUsage();
    return 0;
  }
  if (!options.offlineIn.empty()) return runMode(renderOffline, options);

  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    printHresultError("CoInitializeEx", hr);
    return 1;
  }
  const int code = options.serve ? runMode(runService, options) : runMode(runWithRecovery, options);
  CoUninitialize();
  return code;
}

}  // namespace korvane::relay
