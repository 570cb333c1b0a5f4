#include "relay/offline_render.h"

#include <cstdio>

int renderOffline(const Options& /*options*/) {
  std::fputs("error: not built yet\n", stderr);
  return 1;
}
