#include "platform/audio/pipewire_data_loop.h"

#include "platform/base/realtime_thread.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>

namespace korvane::audio::pipewire {

namespace {

// The loop the calling thread runs (entered), if any; a thread that ends holding one lets go.
struct Held {
  DataLoop* loop = nullptr;
  ~Held() {
    if (loop) loop->release();
  }
};
thread_local Held held;

}  // namespace

DataLoop::DataLoop(pw_data_loop* loop) : dataLoop_(loop), loop_(pw_data_loop_get_loop(loop)) {
  pw_data_loop_stop(dataLoop_);
  // A signal that only makes the loop's wait return: the one waiting then looks at why.
  wakeSource_ = pw_loop_add_event(
      loop_, [](void*, std::uint64_t) {}, nullptr);
  keeper_ = std::thread([this] { keep(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return entered_; });
}

DataLoop::~DataLoop() {
  if (held.loop == this) release();
  {
    std::lock_guard lock(mutex_);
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
  // The keeper stays the loop's own thread for the loop's whole life, also while another thread
  // runs it. A loop that no thread has entered runs what others ask of it in the asking thread at
  // once: during a hand-over from one thread to another that could run beside the wait of the
  // thread taking over (a source removed while the loop waits on it).
  pw_loop_enter(loop_);
  std::unique_lock lock(mutex_);
  entered_ = true;
  changed_.notify_all();
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || (!takenIn_ && wanted_ == 0); });
    if (quit_) break;
    keeperIn_ = true;
    lock.unlock();
    held.loop = this;
    // Until another thread wants the loop (it wakes the wait).
    while (wanted_.load(std::memory_order_acquire) == 0 && !quit_.load(std::memory_order_acquire))
      pw_loop_iterate(loop_, -1);
    held.loop = nullptr;
    lock.lock();
    keeperIn_ = false;
    changed_.notify_all();
  }
  lock.unlock();
  pw_loop_leave(loop_);
  if (realtime) AvRevertMmThreadCharacteristics(realtime);
}

void DataLoop::take() {
  if (held.loop) held.loop->release();  // a loop of another connection
  std::unique_lock lock(mutex_);
  wanted_.fetch_add(1, std::memory_order_acq_rel);
  lock.unlock();
  pw_loop_signal_event(loop_, wakeSource_);
  lock.lock();
  changed_.wait(lock, [this] { return !keeperIn_ && !takenIn_; });
  wanted_.fetch_sub(1, std::memory_order_acq_rel);
  takenIn_ = true;
  lock.unlock();
  // Run, not entered: the keeper stays the loop's thread (see keep).
  held.loop = this;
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
  pw_loop_invoke(loop_, fn, 0, nullptr, 0, true, data);
}

void DataLoop::release() {
  if (!takenHere()) return;
  held.loop = nullptr;
  std::lock_guard lock(mutex_);
  takenIn_ = false;
  changed_.notify_all();
}

}  // namespace korvane::audio::pipewire
