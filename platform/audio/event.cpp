#include "platform/audio/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct EventObject final : HandleObject {
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
    bool manualReset = false;
};

EventObject* asEvent(HANDLE handle) { return dynamic_cast<EventObject*>(handle); }

}  // namespace

HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, const wchar_t* name) {
    if (attributes || name) return nullptr;
    auto* event = new EventObject;
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    return event;
}

BOOL SetEvent(HANDLE handle) {
    EventObject* event = asEvent(handle);
    if (!event) return FALSE;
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
    delete handle;
    return TRUE;
}

std::int64_t performanceCounterNow() {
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
