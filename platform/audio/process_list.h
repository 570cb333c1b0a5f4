#pragma once
// The processes as the audio world sees them: the simulated world's when the back end simulates
// processes, else the machine's own (/proc).
#include <string>
#include <vector>

#include "platform/base/process_snapshot.h"

namespace korvane::audio {

// Every running process with its parent and its executable's file name. False (and an empty list)
// when no list can be taken.
bool snapshotAudioProcesses(std::vector<platform::ProcessSnapshotEntry>& processes);

// The full path of a running process's executable. False when the process cannot be looked at
// (it has ended, or it belongs to another user).
bool processImagePath(DWORD pid, std::wstring& path);

}  // namespace korvane::audio
