/*
 * Starts ovx_relay with posix_spawn and gathers what it prints while a test watches. Two reader
 * threads drain the child's stdout and stderr pipes into out_ and err_ under mutex_, and out(),
 * err() and waitForOutput() work on copies taken under the same lock. waitExit() reaps the child
 * once and keeps the result in exit_, which also stops later signals.
 */
#include "relay/tests/support/relay_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

RelayProcess::RelayProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  std::string exe = std::string(KORVANE_BUILD_DIR) + "/relay/ovx_relay";
  std::vector<std::string> argStore{exe};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argStore, so it must be complete before this loop and outlive the
  // spawn.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStore;
  for (const auto& [k, v] : merged) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the dup2 copies at 1 and 2 lack
  // that flag and survive.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed by now; otherwise the readers would never see end of file.
  outReader_ = std::thread([this, fd = outPipe[0]] { collect(fd, out_); });
  errReader_ = std::thread([this, fd = errPipe[0]] { collect(fd, err_); });
}

RelayProcess::~RelayProcess() {
  // The child must be gone before the joins, since a reader ends only when its pipe closes or
  // fails.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::milliseconds(5000));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void RelayProcess::collect(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void RelayProcess::signal(int sig) {
  // After reaping, the system may give the pid to another process, so exit_ blocks the signal.
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::optional<int> RelayProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exit_ || pid_ <= 0) return exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A normal exit with 3 gives 3, while death by SIGKILL gives -9.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool RelayProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (out().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string RelayProcess::out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string RelayProcess::err() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}
