#pragma once
// A snapshot of the processes running on this machine, read from /proc.
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace korvane::platform {

struct ProcessSnapshotEntry {
  DWORD pid = 0;
  DWORD parentPid = 0;
  // The file name of the process's executable (no folder). Taken from the executable link when
  // it can be read, else from the first word of the command line, else from the short kernel
  // name.
  std::string exeName;
};

// Fills processes with every running process that can be seen now (not those that have ended
// and wait to be collected by their parent). False (and an empty list) when the
// process table cannot be read at all.
bool takeProcessSnapshot(std::vector<ProcessSnapshotEntry>& processes);

}  // namespace korvane::platform
