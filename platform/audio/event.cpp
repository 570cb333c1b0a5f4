/*
 * Implements waitable events and the performance counter. Handles are looked up in a registry of
 * live events before signalling, resetting or waiting. Each event keeps its signalled flag and
 * optional pump under its own mutex; waiters either sleep on the condition variable or run the
 * pump, and check the flag again after each turn. Where both locks are held, the registry's is
 * taken before the event's.
 */
#include "platform/audio/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace korvane::audio {

namespace {

struct EventObject final : HandleObject {
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled = false;
  bool manualReset = false;
  std::shared_ptr<EventPump> pump;
};

// Events alive now: a handle that was closed (or never was an event) is refused instead of used,
// so that a stream still holding a closed event cannot touch freed memory.
std::mutex registryMutex;
// Callers hold registryMutex while they use the set.
std::unordered_set<HandleObject*>& registry() {
  static std::unordered_set<HandleObject*> events;
  return events;
}

// The handle is compared by address only, so a stale one is not dereferenced here.
EventObject* asEvent(HANDLE handle) {
  std::lock_guard lock(registryMutex);
  return registry().count(handle) ? static_cast<EventObject*>(handle) : nullptr;
}

// Waits until the event is signalled or the time is up. While the event has a pump, the waiting
// thread runs the pump's loop (whose callbacks signal the event) instead of sleeping.
DWORD waitFor(EventObject* event, DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const bool forever = milliseconds == INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  // The flag is tested before the clock, so a wait of 0 ms on a signalled event still returns
  // WAIT_OBJECT_0.
  for (;;) {
    std::shared_ptr<EventPump> pump;
    {
      std::unique_lock lock(event->mutex);
      if (event->signalled) {
        if (!event->manualReset) event->signalled = false;
        return WAIT_OBJECT_0;
      }
      // The shared copy keeps the pump alive through run, even if it is detached meanwhile.
      pump = event->pump;
      const Clock::time_point now = Clock::now();
      if (!forever && now >= deadline) return WAIT_TIMEOUT;
      if (!pump) {
        // A newly attached pump also ends the sleep, so the waiter switches to running the loop.
        const auto ready = [event] { return event->signalled || event->pump != nullptr; };
        if (forever)
          event->changed.wait(lock, ready);
        else
          event->changed.wait_until(lock, deadline, ready);
        continue;
      }
    }
    // Runs with the event's mutex released, because the pump's callbacks signal this event through
    // SetEvent, which locks it. An endless wait goes in turns of at most one second.
    pump->run(forever ? Clock::now() + std::chrono::seconds(1) : deadline);
  }
}

}  // namespace

bool setEventPump(HANDLE handle, std::shared_ptr<EventPump> pump) {
  std::lock_guard registryLock(registryMutex);
  if (!handle || !registry().count(handle)) return false;
  auto* event = static_cast<EventObject*>(handle);
  std::lock_guard lock(event->mutex);
  event->pump = std::move(pump);
  // Wakes every sleeper so that each sees the new pump.
  event->changed.notify_all();
  return true;
}

std::int64_t performanceCounterNow() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // One second is 1,000,000,000 ns, which gives 10,000,000 ticks, the frequency reported below.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

}  // namespace korvane::audio

HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, const wchar_t* name) {
  if (attributes || name) return nullptr;
  auto* event = new korvane::audio::EventObject;
  event->manualReset = manualReset != FALSE;
  event->signalled = initialState != FALSE;
  std::lock_guard lock(korvane::audio::registryMutex);
  korvane::audio::registry().insert(event);
  return event;
}

BOOL SetEvent(HANDLE handle) {
  // Held while signalling, so that the event cannot be closed meanwhile.
  std::lock_guard registryLock(korvane::audio::registryMutex);
  if (!handle || !korvane::audio::registry().count(handle)) return FALSE;
  auto* event = static_cast<korvane::audio::EventObject*>(handle);
  std::shared_ptr<korvane::audio::EventPump> pump;
  {
    std::lock_guard lock(event->mutex);
    event->signalled = true;
    pump = event->pump;
  }
  if (event->manualReset)
    event->changed.notify_all();
  else
    event->changed.notify_one();
  // Reaches a waiter inside run, which the condition variable cannot wake. registryMutex is still
  // held, so wake must not call back into functions that lock it.
  if (pump && pump->wake) pump->wake();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  korvane::audio::EventObject* event = korvane::audio::asEvent(handle);
  if (!event) return FALSE;
  std::lock_guard lock(event->mutex);
  event->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  korvane::audio::EventObject* event = korvane::audio::asEvent(handle);
  if (!event) return WAIT_FAILED;
  return korvane::audio::waitFor(event, milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  if (!handle) return FALSE;
  {
    std::lock_guard lock(korvane::audio::registryMutex);
    korvane::audio::registry().erase(handle);
  }
  delete handle;
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
  if (!counter) return FALSE;
  counter->QuadPart = korvane::audio::performanceCounterNow();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = 10'000'000;
  return TRUE;
}
