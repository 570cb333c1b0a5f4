#include "app/backend/lib/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/ipc/local_socket.h"

extern char** environ;

namespace korvane {

std::string exitStatusText(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    const char* name = ::sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  int code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : waitStatus;
  return "exit code: " + std::to_string(code);
}

namespace {

// One standard stream of a child: the child's end and ours.
struct StreamPair {
  int child = -1;
  int ours = -1;
};

void closeAll(StreamPair (&pairs)[3]) {
  for (auto& p : pairs) {
    if (p.child >= 0) ::close(p.child);
    if (p.ours >= 0) ::close(p.ours);
    p = {};
  }
}

// Starts a child that is sent SIGTERM when this process ends, whichever way it ends. The
// parent-death signal follows the thread that forked, not the process, so the fork is made by a
// thread that lives as long as the process; a child whose parent ended before the signal was set
// ends at once. Between the fork and the exec the child makes only async-signal-safe calls.
// Answers 0 or the error number.
int spawnEndingWithParent(const std::string& program, const std::vector<char*>& argv,
                          const int* childFds, bool searchPath, pid_t& pid) {
  struct Lasting {
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::function<void()>> jobs;
  };
  static Lasting* const lasting = [] {
    auto* l = new Lasting;  // never freed: its thread runs until the process ends
    std::thread([l] {
      for (;;) {
        std::unique_lock lock(l->mutex);
        l->queued.wait(lock, [l] { return !l->jobs.empty(); });
        std::function<void()> job = std::move(l->jobs.front());
        l->jobs.pop_front();
        lock.unlock();
        job();
      }
    }).detach();
    return l;
  }();

  int result = 0;
  bool done = false;
  std::mutex doneMutex;
  std::condition_variable finished;
  auto job = [&] {
    int report[2];
    int error = 0;
    if (::pipe2(report, O_CLOEXEC) != 0) {
      error = errno;
    } else {
      const pid_t parent = ::getpid();
      const pid_t child = ::fork();
      if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        int e = 0;
        if (childFds) {
          for (int fd = 0; fd < 3 && e == 0; ++fd)
            if (::dup2(childFds[fd], fd) < 0) e = errno;
        }
        // Nothing but the standard streams reaches the child (the report pipe closes on exec).
        if (e == 0 && ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
          for (int fd = 3; fd < 65536; ++fd)
            if (fd != report[1]) ::close(fd);
        }
        if (e == 0 && ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) e = errno;
        if (e == 0 && ::getppid() != parent) ::_exit(127);
        if (e == 0) {
          if (searchPath)
            ::execvpe(program.c_str(), argv.data(), environ);
          else
            ::execve(program.c_str(), argv.data(), environ);
          e = errno;
        }
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
      }
      if (child < 0) error = errno;
      ::close(report[1]);
      if (child > 0) {
        ssize_t n;
        int childError = 0;
        while ((n = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof childError)) {
          error = childError;
          while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
          }
        } else {
          pid = child;
        }
      }
      ::close(report[0]);
    }
    std::lock_guard lock(doneMutex);
    result = error;
    done = true;
    finished.notify_one();
  };
  {
    std::lock_guard lock(lasting->mutex);
    lasting->jobs.emplace_back(job);
    lasting->queued.notify_one();
  }
  std::unique_lock lock(doneMutex);
  finished.wait(lock, [&] { return done; });
  return result;
}

}  // namespace

Outcome<ChildProcess> ChildProcess::start(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const SpawnOptions& options) {
  if (program.find('\0') != std::string::npos)
    return Outcome<ChildProcess>::failure(kNulInArgument);
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return Outcome<ChildProcess>::failure(kNulInArgument);
  }
  StreamPair streams[3];
  if (options.pipeStdio) {
    for (auto& p : streams) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        int e = errno;
        closeAll(streams);
        return Outcome<ChildProcess>::failure(ipc::systemErrorText(e));
      }
      p.ours = sv[0];
      p.child = sv[1];
    }
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (options.endWithParent) {
    int childFds[3] = {streams[0].child, streams[1].child, streams[2].child};
    rc = spawnEndingWithParent(program, argv, options.pipeStdio ? childFds : nullptr,
                               options.searchPath, pid);
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeStdio) {
      for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_adddup2(&actions, streams[fd].child, fd);
    }
    // Nothing but the standard streams reaches the child, whatever a library left open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto spawn = options.searchPath ? ::posix_spawnp : ::posix_spawn;
    rc = spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  for (auto& p : streams) {
    if (p.child >= 0) ::close(p.child);
    p.child = -1;
  }
  if (rc != 0) {
    closeAll(streams);
    return Outcome<ChildProcess>::failure(ipc::systemErrorText(rc));
  }
  ChildProcess child(pid);
  if (options.pipeStdio) {
    child.stdin_ = ipc::Connection(streams[0].ours);
    child.stdout_ = ipc::Connection(streams[1].ours);
    child.stderr_ = ipc::Connection(streams[2].ours);
  }
  return Outcome<ChildProcess>::success(std::move(child));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      lastStatus_(other.lastStatus_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    lastStatus_ = other.lastStatus_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !reaped_) {
    // Keep no zombie: wait for it on a thread of its own.
    std::thread([pid = pid_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  pid_ = -1;
  reaped_ = false;
}

std::optional<int> ChildProcess::tryWait() {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return lastStatus_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    lastStatus_ = status;
    return status;
  }
  return std::nullopt;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return 0;
  if (reaped_) return lastStatus_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  lastStatus_ = status;
  return status;
}

void ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  lastStatus_ = status;
}

Outcome<CapturedRun> runCaptured(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
  SpawnOptions options;
  options.pipeStdio = true;
  Outcome<ChildProcess> started = ChildProcess::start(program, args, options);
  if (!started.ok()) return Outcome<CapturedRun>::failure(started.error());
  ChildProcess& child = started.value();
  child.takeStdin().close();  // an empty standard input
  ipc::Connection streams[2] = {child.takeStdout(), child.takeStderr()};
  CapturedRun run;
  std::string* sinks[2] = {&run.out, &run.err};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ipc::Wait wait = ipc::Wait::until(deadline);
  char buffer[8192];
  while (streams[0].isOpen() || streams[1].isOpen()) {
    pollfd fds[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].isOpen()) continue;
      fds[count] = {streams[i].fd(), POLLIN, 0};
      which[count++] = i;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int r = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left.count()) + 1);
    if (r < 0 && errno != EINTR) break;
    for (int k = 0; r > 0 && k < count; ++k) {
      if (fds[k].revents == 0) continue;
      ipc::Connection& s = streams[which[k]];
      std::size_t n = 0;
      ipc::IoResult io = s.readSome(buffer, sizeof buffer, n, wait);
      if (io.ok()) {
        sinks[which[k]]->append(buffer, n);
      } else if (io.status != ipc::IoStatus::TimedOut) {
        s.close();
      }
    }
  }
  // The outputs are closed (or the time is up): the child normally ends with them.
  while (!child.tryWait()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child.kill();
      return Outcome<CapturedRun>::failure(ipc::systemErrorText(ETIMEDOUT));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.waitStatus = *child.tryWait();
  return Outcome<CapturedRun>::success(std::move(run));
}

}  // namespace korvane
