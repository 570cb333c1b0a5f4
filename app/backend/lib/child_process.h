#pragma once
// Child processes: started with posix_spawn (or, to end with this process, a fork and exec), no
// descriptors inherited beyond the standard three.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/outcome.h"
#include "platform/ipc/local_socket.h"

namespace korvane {

// How a child ended, as text: "exit code: N", or "signal: N (NAME)" when a signal ended it.
std::string exitStatusText(int waitStatus);

struct SpawnOptions {
  // A program name without a folder is looked up in PATH; otherwise it is run as given.
  bool searchPath = false;
  // Standard input, output and error are connected to this process (takeStdin() and so on)
  // instead of being shared with it. They are local stream sockets: the child reads and writes
  // them as it would pipes, and this side gets bounded waits and no SIGPIPE.
  bool pipeStdio = false;
  // The child is sent SIGTERM when this process ends, also when it is killed or crashes (the
  // parent-death signal; the child's end of its standard input is not touched for it).
  bool endWithParent = false;
};

class ChildProcess {
 public:
  // Starts `program` with `args` (not including the program itself); the child keeps this
  // process's environment and current folder. Fails with the system error text, and without
  // starting anything when the program or an argument holds a NUL character.
  static Outcome<ChildProcess> start(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const SpawnOptions& options = {});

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
  // Waits for the child's end without a time limit and answers its wait status.
  int wait();

  // With pipeStdio: this side of each standard stream (closed after it was taken once).
  ipc::Connection takeStdin() { return std::move(stdin_); }
  ipc::Connection takeStdout() { return std::move(stdout_); }
  ipc::Connection takeStderr() { return std::move(stderr_); }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void release();
  pid_t pid_ = -1;
  bool reaped_ = false;
  int lastStatus_ = 0;
  ipc::Connection stdin_, stdout_, stderr_;
};

struct CapturedRun {
  int waitStatus = 0;
  std::string out;
  std::string err;
};

// Runs `program` to its end with its standard input empty and both outputs captured. A child
// that has not ended within `timeout` is killed and the run fails with the timeout's text.
Outcome<CapturedRun> runCaptured(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout);

// The text of a NUL character found in a program's arguments.
inline constexpr const char* kNulInArgument = "a program argument holds a NUL character";

}  // namespace korvane
