#pragma once
// HeldFd: holds a file descriptor and closes it when it goes out of scope (see holder.h).
#include "platform/base/holder.h"
