// korvane: the desktop application.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/backend/app_run.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  int code = korvane::run(args);
  // Threads that outlive the exit hook (the loopback server's, the stream tap's readers) are
  // not joined: the process ends here.
  std::fflush(nullptr);
  std::_Exit(code);
}
