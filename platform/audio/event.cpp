#include "platform/audio/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace {

struct EventObject final : HandleObject {
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled = false;
  bool manualReset = false;
};

// Events alive now: a handle that was closed (or never was an event) is refused instead of used,
// so that a stream still holding a closed event cannot touch freed memory.
std::mutex registryMutex;
std::unordered_set<HandleObject*>& registry() {
  static std::unordered_set<HandleObject*> events;
  return events;
}

EventObject* asEvent(HANDLE handle) {
  std::lock_guard lock(registryMutex);
  return registry().count(handle) ? static_cast<EventObject*>(handle) : nullptr;
}

}  // namespace

HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, const wchar_t* name) {
  if (attributes || name) return nullptr;
  auto* event = new EventObject;
  event->manualReset = manualReset != FALSE;
  event->signalled = initialState != FALSE;
  std::lock_guard lock(registryMutex);
  registry().insert(event);
  return event;
}

BOOL SetEvent(HANDLE handle) {
  // Held while signalling, so that the event cannot be closed meanwhile.
  std::lock_guard registryLock(registryMutex);
  if (!handle || !registry().count(handle)) return FALSE;
  auto* event = static_cast<EventObject*>(handle);
  {
    std::lock_guard lock(event->mutex);
    event->signalled = true;
  }
  if (event->manualReset)
    event->changed.notify_all();
  else
    event->changed.notify_one();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  EventObject* event = asEvent(handle);
  if (!event) return FALSE;
  std::lock_guard lock(event->mutex);
  event->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  EventObject* event = asEvent(handle);
  if (!event) return WAIT_FAILED;
  std::unique_lock lock(event->mutex);
  const auto ready = [event] { return event->signalled; };
  if (milliseconds == INFINITE) {
    event->changed.wait(lock, ready);
  } else if (!event->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
    return WAIT_TIMEOUT;
  }
  if (!event->manualReset) event->signalled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) {
  if (!handle) return FALSE;
  {
    std::lock_guard lock(registryMutex);
    registry().erase(handle);
  }
  delete handle;
  return TRUE;
}

std::int64_t korvane::audio::performanceCounterNow() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
  if (!counter) return FALSE;
  counter->QuadPart = performanceCounterNow();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = 10'000'000;
  return TRUE;
}
