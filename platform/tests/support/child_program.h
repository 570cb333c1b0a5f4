#pragma once
// A program of the build as a child process for tests: arguments and extra environment, its
// standard input as a pipe, its standard output and error collected, signals, and a bounded wait
// for its exit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class ChildProgram {
 public:
  // Starts exe with the arguments; env entries are added to (or replace) the test's own
  // environment.
  ChildProgram(const std::string& exe, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argStore{exe};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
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

    int inPipe[2], outPipe[2], errPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(inPipe[0]);
      ::close(inPipe[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    in_ = inPipe[1];
    outReader_ = std::thread([this, fd = outPipe[0]] { collect(fd, out_); });
    errReader_ = std::thread([this, fd = errPipe[0]] { collect(fd, err_); });
  }
  ~ChildProgram() {
    closeInput();
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      waitExit(std::chrono::milliseconds(5000));
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) {
    if (pid_ > 0 && !exit_) ::kill(pid_, sig);
  }
  // Writes to the child's standard input; false when it no longer reads.
  bool write(const std::string& text) {
    if (in_ < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The exit code once the process has ended (-signal when a signal ended it); nothing when it
  // still runs after the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    if (exit_ || pid_ <= 0) return exit_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        // What the child wrote before it ended is collected before its end is reported (unless
        // a process it left behind keeps the pipes open).
        std::unique_lock<std::mutex> lock(mutex_);
        closed_.wait_for(lock, std::chrono::seconds(2), [this] { return streamsClosed_ == 2; });
        return exit_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits until standard output holds the text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (out().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits until standard output holds at least count lines.
  bool waitForLines(std::size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string o = out();
      std::size_t lines = 0;
      for (char c : o) lines += c == '\n';
      if (lines >= count) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }

 private:
  void collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      into.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ++streamsClosed_;
    closed_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> exit_;
  std::mutex mutex_;
  std::condition_variable closed_;
  int streamsClosed_ = 0;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};
