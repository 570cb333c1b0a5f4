// korvane: the desktop application's backend.
//
// Until the desktop shell exists, the program runs what works without windows: it makes the
// shared objects, serves the loopback port (the Live Tune page, /state, /events and /control,
// which answers 503 because no page can carry a command out yet), and on SIGINT, SIGTERM or
// SIGHUP stops a relay that it started and exits with code 0.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/backend/overlay/http_server.h"
#include "app/backend/overlay/overlay_live.h"
#include "app/backend/relay/relay_client.h"

int main(int argc, char** argv) {
  using namespace korvane;
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--uninstall") == 0) {
      std::fputs("uninstall is not available yet\n", stderr);
      return 1;
    }
  }

  // Block the stop signals in every thread; the main thread waits for them below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto relay = std::make_shared<Relay>();
  Overlay overlay;

  std::unique_ptr<LoopbackServer> server;
  Outcome<int> listener = bindLoopback(OVERLAY_PORT);
  if (listener.ok()) {
    try {
      server = std::make_unique<LoopbackServer>(listener.value(), overlay.live, overlay.control);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: cannot start the loopback server: %s\n", e.what());
      return 101;
    }
  } else {
    std::fprintf(stderr, "overlay port %d: %s\n", OVERLAY_PORT, listener.error().c_str());
  }
  std::fprintf(stderr, "korvane: no desktop shell in this build; %s\n",
               server ? ("Live Tune page at " + overlay_url()).c_str() : "no loopback server");

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.reset();
  relay->shutdown();
  return 0;
}
