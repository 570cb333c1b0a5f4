/*
 * Answers questions about running processes from one of two worlds: the current audio back end's
 * list when listProcesses succeeds, else the machine itself. Both entry points ask the back end
 * first through the same helper, and a pid its list lacks is not looked up in /proc. They keep
 * nothing between calls.
 */
#include "platform/audio/process_list.h"

#include <unistd.h>

#include "platform/audio/audio_backend.h"
#include "platform/base/text_convert.h"

namespace korvane::audio {

namespace {

bool simulatedProcesses(std::vector<AudioProcess>& processes) {
  std::shared_ptr<AudioBackend> backend = currentAudioBackend();
  return backend && backend->listProcesses(processes);
}

}  // namespace

bool snapshotAudioProcesses(std::vector<platform::ProcessSnapshotEntry>& processes) {
  std::vector<AudioProcess> simulated;
  if (!simulatedProcesses(simulated)) return platform::takeProcessSnapshot(processes);
  processes.clear();
  for (const AudioProcess& p : simulated) {
    // Either separator counts: C:\a/b.exe gives b.exe.
    const std::size_t slash = p.imagePath.find_last_of(L"\\/");
    const std::wstring name =
        slash == std::wstring::npos ? p.imagePath : p.imagePath.substr(slash + 1);
    processes.push_back(platform::ProcessSnapshotEntry{p.pid, p.parentPid, platform::toUtf8(name)});
  }
  return true;
}

bool processImagePath(DWORD pid, std::wstring& path) {
  path.clear();
  std::vector<AudioProcess> simulated;
  if (simulatedProcesses(simulated)) {
    for (const AudioProcess& p : simulated) {
      if (p.pid != pid) continue;
      path = p.imagePath;
      return !path.empty();
    }
    return false;
  }
  char buffer[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink writes no terminator and cuts a long target without an error, so a result that fills
  // all 4096 bytes counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return false;
  std::string target(buffer, static_cast<std::size_t>(n));
  // The link of a process whose executable was replaced ends in " (deleted)".
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() &&
      target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  path = platform::toWide(target);
  return true;
}

}  // namespace korvane::audio
