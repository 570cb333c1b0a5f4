#include "relay/cpu_busy.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace korvane::relay {

namespace {

// /proc/stat of a machine with a few hundred processors fits (its interrupt line is the longest).
constexpr std::size_t kMostText = 256 * 1024;

// Reads the next unsigned number of `text` from `at` on; false at the line's end.
bool nextNumber(std::string_view text, std::size_t& at, std::uint64_t& value) {
  while (at < text.size() && text[at] == ' ') ++at;
  if (at >= text.size() || text[at] == '\n') return false;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (ec != std::errc{}) return false;
  at = static_cast<std::size_t>(end - text.data());
  return true;
}

}  // namespace

CpuTimes cpuTimes(std::string_view procStat, const std::vector<int>& cpus) {
  CpuTimes times;
  std::size_t line = 0;
  while (line < procStat.size()) {
    std::size_t end = procStat.find('\n', line);
    if (end == std::string_view::npos) end = procStat.size();
    const std::string_view text = procStat.substr(line, end - line);
    line = end + 1;
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice" (the line "cpu"
    // without a number is the sum of all; guest time is in user time already).
    if (text.size() < 4 || text.substr(0, 3) != "cpu" || text[3] < '0' || text[3] > '9') continue;
    int cpu = -1;
    const auto [numberEnd, ec] = std::from_chars(text.data() + 3, text.data() + text.size(), cpu);
    if (ec != std::errc{} || std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) continue;
    std::size_t at = static_cast<std::size_t>(numberEnd - text.data());
    std::uint64_t field[8] = {};
    int count = 0;
    while (count < 8 && nextNumber(text, at, field[count])) ++count;
    if (count < 4) continue;
    const std::uint64_t idle = field[3] + field[4];
    const std::uint64_t busy = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
    times.busy += busy;
    times.total += busy + idle;
  }
  return times;
}

double busyShare(const CpuTimes& from, const CpuTimes& to) {
  if (to.total <= from.total || to.busy < from.busy) return -1.0;
  return std::min(
      1.0, static_cast<double>(to.busy - from.busy) / static_cast<double>(to.total - from.total));
}

BusyLook::BusyLook() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cpus_.push_back(i);
  text_.resize(kMostText);
  readable_ = !cpus_.empty() && read(last_);
}

bool BusyLook::read(CpuTimes& times) {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t filled = 0;
  while (filled < text_.size()) {
    const ssize_t got = ::read(fd, text_.data() + filled, text_.size() - filled);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (filled == 0) return false;
  times = cpuTimes(std::string_view(text_.data(), filled), cpus_);
  return times.total > 0;
}

bool BusyLook::allBusySinceLast() {
  CpuTimes now;
  if (!readable_ || !read(now)) return false;
  const double share = busyShare(last_, now);
  last_ = now;
  return share >= kAllBusyShare;
}

}  // namespace korvane::relay
