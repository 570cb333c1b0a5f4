#include "platform/audio/pipewire_data_loop.h"

#include "platform/base/realtime_thread.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>

namespace korvane::audio::pipewire {

namespace {

// The loop the calling thread runs, if any; a thread that ends holding one lets go.
struct Held {
  DataLoop* loop = nullptr;
  ~Held() {
    if (loop) loop->release();
  }
};
thread_local Held held;

// The connection's lock for a scope.
class ThreadLoopLock {
 public:
  explicit ThreadLoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~ThreadLoopLock() { pw_thread_loop_unlock(loop_); }
  ThreadLoopLock(const ThreadLoopLock&) = delete;
  ThreadLoopLock& operator=(const ThreadLoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

}  // namespace

DataLoop::DataLoop(pw_data_loop* loop, pw_thread_loop* lock)
    : dataLoop_(loop), loop_(pw_data_loop_get_loop(loop)), lock_(lock) {
  pw_data_loop_stop(dataLoop_);
  // A signal that only makes the loop's wait return: the one waiting then looks at why.
  wakeSource_ = pw_loop_add_event(
      loop_, [](void*, std::uint64_t) {}, nullptr);
  keeper_ = std::thread([this] { keep(); });
  std::unique_lock guard(mutex_);
  changed_.wait(guard, [this] { return entered_; });
}

DataLoop::~DataLoop() {
  if (held.loop == this) release();
  {
    std::lock_guard guard(mutex_);
    quit_ = true;
    changed_.notify_all();
  }
  wake();
  keeper_.join();
  if (wakeSource_) pw_loop_destroy_source(loop_, wakeSource_);
}

bool DataLoop::heldHere() const { return held.loop == this; }

bool DataLoop::takenHere() const {
  return held.loop == this && std::this_thread::get_id() != keeper_.get_id();
}

void DataLoop::keep() {
  korvane::platform::setCurrentThreadName("ovx-pipewire-rt");
  // The process callbacks run here while no audio thread runs them: the audio threads'
  // real-time scheduling (the client library leaves it at the default where no real-time
  // module is set up).
  std::uint32_t task = 0;
  MmThreadRegistration* realtime = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task);
  if (realtime) AvSetMmThreadPriority(realtime, AVRT_PRIORITY_CRITICAL);
  std::unique_lock guard(mutex_);
  for (;;) {
    // The keeper is the loop's thread whenever no other thread holds the loop; it hands that
    // over, and takes it back, when the thread that holds the connection's lock asks.
    if (entered_ != enter_) {
      const bool enter = enter_;
      guard.unlock();
      if (enter)
        pw_loop_enter(loop_);
      else
        pw_loop_leave(loop_);
      guard.lock();
      entered_ = enter;
      changed_.notify_all();
      continue;
    }
    if (quit_) break;
    if (!serve_) {
      changed_.wait(guard);
      continue;
    }
    serving_ = true;
    guard.unlock();
    held.loop = this;
    // Until another thread wants the loop (it wakes the wait).
    while (serve_.load(std::memory_order_acquire) && !quit_.load(std::memory_order_acquire))
      pw_loop_iterate(loop_, -1);
    held.loop = nullptr;
    guard.lock();
    serving_ = false;
    changed_.notify_all();
  }
  const bool entered = entered_;
  guard.unlock();
  if (entered) pw_loop_leave(loop_);
  if (realtime) AvRevertMmThreadCharacteristics(realtime);
}

void DataLoop::parkKeeper(std::unique_lock<std::mutex>& guard) {
  serve_.store(false, std::memory_order_release);
  guard.unlock();
  pw_loop_signal_event(loop_, wakeSource_);
  guard.lock();
  changed_.wait(guard, [this] { return !serving_; });
}

void DataLoop::take() {
  if (held.loop) held.loop->release();  // a loop of another connection
  for (;;) {
    {
      // A thread that let go of the loop from afar hands it back at its next wait, which needs
      // the connection's lock: that is not held while waiting for it.
      std::unique_lock guard(mutex_);
      changed_.wait(guard, [this] { return !takenIn_; });
    }
    // The keeper runs the loop until the lock is held (its holder may be waiting on the loop).
    ThreadLoopLock lock(lock_);
    std::unique_lock guard(mutex_);
    if (takenIn_) continue;
    takenIn_ = true;
    parkKeeper(guard);
    enter_ = false;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !entered_; });
    guard.unlock();
    pw_loop_enter(loop_);
    held.loop = this;
    return;
  }
}

void DataLoop::runUntil(std::chrono::steady_clock::time_point deadline) {
  if (held.loop != this) take();
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pw_loop_iterate(loop_, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000)));
}

void DataLoop::wake() {
  if (held.loop == this) return;
  pw_loop_signal_event(loop_, wakeSource_);
}

void DataLoop::runInLoop(int (*fn)(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*),
                         void* data) {
  if (held.loop == this) {
    fn(nullptr, false, 0, nullptr, 0, data);
    return;
  }
  // Under the lock: the loop's own thread does not change meanwhile (see the header).
  ThreadLoopLock lock(lock_);
  pw_loop_invoke(loop_, fn, 0, nullptr, 0, true, data);
}

void DataLoop::release() {
  if (!takenHere()) return;
  held.loop = nullptr;
  std::unique_lock guard(mutex_);
  // The keeper runs the loop while this thread waits for the lock; this thread stays the loop's
  // own thread meanwhile and asks nothing of the loop.
  serve_.store(true, std::memory_order_release);
  changed_.notify_all();
  guard.unlock();
  ThreadLoopLock lock(lock_);
  guard.lock();
  parkKeeper(guard);
  guard.unlock();
  pw_loop_leave(loop_);
  guard.lock();
  enter_ = true;
  changed_.notify_all();
  changed_.wait(guard, [this] { return entered_; });
  serve_.store(true, std::memory_order_release);
  takenIn_ = false;
  changed_.notify_all();
}

}  // namespace korvane::audio::pipewire
