#pragma once
// The async runtime of the command bodies: a few worker threads for tasks, and a pool for
// blocking work that grows by one thread whenever all of its threads are busy (one thread per
// job in progress); idle pool threads end after a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace korvane {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t workers = 2,
                       std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
  ~TaskRuntime();  // finishes queued work, then joins every thread
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on a worker thread. `task` must not block for long.
  void spawn(std::function<void()> task);
  // Runs `job` on the pool for blocking work. A job that throws ends only itself; the failure
  // must be handled inside the job (see blockingFailureText).
  void spawnBlocking(std::function<void()> job);

  std::size_t blockingThreads();

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    bool stopping = false;
  };
  void workerLoop();
  void blockingLoop();
  void reapFinished();

  Queue tasks_;
  std::vector<std::thread> workers_;

  Queue blocking_;
  std::chrono::milliseconds idleTimeout_;
  std::list<std::thread> blockingThreads_;  // guarded by blocking_.mutex
  std::list<std::thread::id> finished_;     // threads that ended and wait to be joined
};

// The runtime's description of blocking work that ended abnormally.
std::string blockingFailureText(const std::exception_ptr& failure);

}  // namespace korvane
