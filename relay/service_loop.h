#pragma once
#include "relay/options.h"

// The background relay served on the pipe; exit code 0 or 1.
int runService(const Options& options);
