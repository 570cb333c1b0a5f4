#pragma once
// Child processes: started with posix_spawn, no descriptors inherited beyond the standard three.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "app/backend/lib/outcome.h"

namespace korvane {

// How a child ended, as text: "exit code: N", or "signal: N (NAME)" when a signal ended it.
std::string exitStatusText(int waitStatus);

class ChildProcess {
 public:
  // Starts `program` with `args` (not including the program itself); the child keeps this
  // process's standard streams, environment and current folder. Fails with the system error text.
  static Outcome<ChildProcess> start(const std::string& program,
                                     const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running when its object goes is left running; a thread reaps it when it ends.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The wait status when the child has ended, none while it runs (or when asking failed).
  std::optional<int> tryWait();
  void kill();  // ends the child forcibly and reaps it

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void release();
  pid_t pid_ = -1;
  bool reaped_ = false;
  int lastStatus_ = 0;
};

}  // namespace korvane
