#pragma once
// ovx_relay as a child process for tests: arguments and extra environment, its standard output
// and error collected, signals, and a bounded wait for its exit.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class RelayProcess {
 public:
  // Starts build/relay/ovx_relay with the arguments; env entries are added to (or replace) the
  // test's own environment.
  RelayProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~RelayProcess();  // kills the process if it still runs
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig);
  // The exit code once the process has ended (-signal when a signal ended it); nothing when it
  // still runs after the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // Waits until standard output holds the text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  std::string out();
  std::string err();

 private:
  void collect(int fd, std::string& into);

  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::mutex mutex_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};
