/*
 * Two queues feed two kinds of threads: a fixed set of workers takes tasks, and a growing pool
 * takes blocking jobs. Each queue has its own mutex, and jobs run with that mutex released, so
 * running work can queue more. A pool thread that idles out leaves its id in `finished_`, and the
 * next spawnBlocking joins it.
 */
#include "app/backend/lib/task_runtime.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

namespace korvane {

TaskRuntime::TaskRuntime(std::size_t workers, std::chrono::milliseconds idleTimeout)
    : idleTimeout_(idleTimeout) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { workerLoop(); });
}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard<std::mutex> l(tasks_.mutex);
    tasks_.stopping = true;
  }
  tasks_.ready.notify_all();
  // Workers drain their queue before the pool is told to stop, so a last task can still hand work
  // to spawnBlocking.
  for (auto& t : workers_) t.join();

  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(blocking_.mutex);
    blocking_.stopping = true;
  }
  blocking_.ready.notify_all();
  {
    std::lock_guard<std::mutex> l(blocking_.mutex);
    threads.swap(blockingThreads_);
  }
  // Joined without the mutex, which blockingLoop needs in order to finish.
  for (auto& t : threads) t.join();
}

void TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(tasks_.mutex);
    tasks_.jobs.push_back(std::move(task));
  }
  tasks_.ready.notify_one();
}

void TaskRuntime::workerLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> l(tasks_.mutex);
      tasks_.ready.wait(l, [&] { return tasks_.stopping || !tasks_.jobs.empty(); });
      // Empty here means stopping; while jobs remain, a stopping worker keeps taking them.
      if (tasks_.jobs.empty()) return;
      job = std::move(tasks_.jobs.front());
      tasks_.jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A task answers its own failures; one that still throws ends only itself.
    }
  }
}

// Joining under the mutex cannot deadlock: a thread records its id as its last step under that
// same mutex.
void TaskRuntime::reapFinished() {
  // Called with blocking_.mutex held.
  for (auto id : finished_) {
    auto it = std::find_if(blockingThreads_.begin(), blockingThreads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it != blockingThreads_.end()) {
      it->join();  // the thread has left its loop; joining returns at once
      blockingThreads_.erase(it);
    }
  }
  finished_.clear();
}

void TaskRuntime::spawnBlocking(std::function<void()> job) {
  std::lock_guard<std::mutex> l(blocking_.mutex);
  reapFinished();
  blocking_.jobs.push_back(std::move(job));
  // Compares with all unclaimed jobs, because a notified thread still counts as idle until it
  // wakes. With 2 idle threads, a third unclaimed job makes 2 >= 3 false and starts a thread.
  if (blocking_.idle >= blocking_.jobs.size()) {
    blocking_.ready.notify_one();
  } else {
    blockingThreads_.emplace_back([this] { blockingLoop(); });
  }
}

void TaskRuntime::blockingLoop() {
  std::unique_lock<std::mutex> l(blocking_.mutex);
  for (;;) {
    if (blocking_.jobs.empty()) {
      if (blocking_.stopping) break;
      ++blocking_.idle;
      bool woke = blocking_.ready.wait_for(
          l, idleTimeout_, [&] { return blocking_.stopping || !blocking_.jobs.empty(); });
      --blocking_.idle;
      if (!woke) break;  // idle for too long
      continue;
    }
    auto job = std::move(blocking_.jobs.front());
    blocking_.jobs.pop_front();
    l.unlock();
    try {
      job();
    } catch (...) {
    }
    l.lock();
  }
  // When stopping, the destructor joins the threads itself, so no id is recorded.
  if (!blocking_.stopping) finished_.push_back(std::this_thread::get_id());
}

std::size_t TaskRuntime::blockingThreads() {
  std::lock_guard<std::mutex> l(blocking_.mutex);
  return blockingThreads_.size() - finished_.size();
}

// A null pointer gives the plain text, as does an exception not derived from std::exception.
std::string blockingFailureText(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("blocking task failed: ") + e.what();
  } catch (...) {
  }
  return "blocking task failed";
}

}  // namespace korvane
