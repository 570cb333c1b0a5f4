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
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || (!takenIn_ && wanted_ == 0); });
    if (quit_) break;
    keeperIn_ = true;
    lock.unlock();
    pw_loop_enter(loop_);
    held.loop = this;
    // Until another thread wants the loop (it wakes the wait).
    while (wanted_.load(std::memory_order_acquire) == 0 && !quit_.load(std::memory_order_acquire))
      pw_loop_iterate(loop_, -1);
    held.loop = nullptr;
    pw_loop_leave(loop_);
    lock.lock();
    keeperIn_ = false;
    changed_.notify_all();
  }
  lock.unlock();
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
  pw_loop_enter(loop_);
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

void DataLoop::release() {
  if (!takenHere()) return;
  held.loop = nullptr;
  pw_loop_leave(loop_);
  std::lock_guard lock(mutex_);
  takenIn_ = false;
  changed_.notify_all();
}

}  // namespace korvane::audio::pipewire
