#include "platform/base/process_snapshot.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace korvane::platform {

namespace {

std::string fileNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string readLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buffer[4096];
  in.read(buffer, sizeof buffer);
  text.assign(buffer, static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string exeNameOf(const std::string& folder) {
  // The link of a process whose executable was replaced ends in " (deleted)".
  std::string target = readLink(folder + "/exe");
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() &&
      target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  if (!target.empty()) return fileNameOf(target);
  const std::string cmdline = readSmallFile(folder + "/cmdline");
  const std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (!first.empty()) return fileNameOf(first);
  std::string comm = readSmallFile(folder + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The state letter and the parent of a process, from "pid (comm) state ppid ...": the short name
// may hold blanks and parentheses, so the fields are counted from its last closing parenthesis.
// False when the process has gone.
bool stateAndParentOf(const std::string& folder, char& state, DWORD& parent) {
  const std::string stat = readSmallFile(folder + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = stat.c_str() + close + 1;
  while (*p == ' ') ++p;
  if (*p == '\0') return false;
  state = *p++;
  parent = static_cast<DWORD>(std::strtoul(p, nullptr, 10));
  return true;
}

}  // namespace

bool takeProcessSnapshot(std::vector<ProcessSnapshotEntry>& processes) {
  processes.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(name, &end, 10);
    if (*end != '\0' || pid > 0xFFFFFFFFul) continue;
    const std::string folder = std::string("/proc/") + name;
    ProcessSnapshotEntry e;
    e.pid = static_cast<DWORD>(pid);
    char state = 0;
    // A process that has ended and waits for its parent to collect it (a zombie, or one being
    // taken down) runs no more: a lookup by name must find the running one of that name.
    if (!stateAndParentOf(folder, state, e.parentPid) || state == 'Z' || state == 'X') continue;
    e.exeName = exeNameOf(folder);
    if (e.exeName.empty()) continue;  // the process ended while we looked
    processes.push_back(std::move(e));
  }
  return true;
}

}  // namespace korvane::platform
