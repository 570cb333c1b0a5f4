#include "relay/service_loop.h"

#include <cstdio>

int runService(const Options& /*options*/) {
  std::fputs("error: not built yet\n", stderr);
  return 1;
}
