#pragma once
// The list of applications that have audio sessions on the active playback devices (--list-apps).
#include <cstdint>
#include <cstdio>
#include <string>

namespace korvane::razoverez {

// The executable's file name of a process: "System sounds" for 0, "?" when the process cannot be
// opened or its image name cannot be read.
std::wstring processExeName(std::uint32_t pid);

// A name as a JSON string body: valid UTF-8, double quotes and backslashes as underscores,
// control characters escaped.
std::string jsonSafeName(const std::string& utf8);

// Prints the list (text or JSON) on out; 0 after listing, 1 (and nothing printed) when the
// device enumerator cannot be created.
int listAudioApps(bool json, std::FILE* out = stdout);

}  // namespace korvane::razoverez
