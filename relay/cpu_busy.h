#pragma once
// Whether the processors this thread may run on are all busy: their times from the kernel
// (/proc/stat). On a machine whose processors have no time to spare (a parallel build) the sound
// server's own threads of the normal class wait for a processor, and the capture's packets come
// late.
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane::relay {

// Time that processors spent busy, and in all, in the kernel's clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The summed times of the processors numbered in `cpus`, from the text of /proc/stat (processors
// it does not list count nothing).
CpuTimes cpuTimes(std::string_view procStat, const std::vector<int>& cpus);

// The share of the time between two readings that the processors were busy; -1 when no time
// passed between them (or the later reading is not later).
double busyShare(const CpuTimes& from, const CpuTimes& to);

// The busy share that counts as no time to spare.
constexpr double kAllBusyShare = 0.9;

// Looks at the processors that the thread which made it may run on. Each look reads /proc/stat
// into a buffer of its own (no allocation after the first).
class BusyLook {
 public:
  // The first look.
  BusyLook();
  // Whether the processors were busy for kAllBusyShare or more of the time since the previous
  // look; false when their times cannot be read or no time passed.
  bool allBusySinceLast();

 private:
  bool read(CpuTimes& times);

  std::vector<int> cpus_;
  std::vector<char> text_;
  CpuTimes last_;
  bool readable_ = false;
};

}  // namespace korvane::relay
