#include "relay/recovery_loop.h"

#include <cstdio>

int runWithRecovery(const Options& /*options*/) {
  std::fputs("error: not built yet\n", stderr);
  return 1;
}
