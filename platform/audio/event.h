#pragma once
// Event objects that audio streams signal and audio threads wait on, and the performance
// counter that stamps audio packets.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/win_types.h"

// A waitable object; closed (freed) with CloseHandle.
struct HandleObject {
  virtual ~HandleObject() = default;
};
using HANDLE = HandleObject*;

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// A new event: manual reset (stays signalled until ResetEvent) or auto reset (a successful wait
// resets it). Attributes and name are not supported and must be null. Null on failure.
HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, const wchar_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// WAIT_OBJECT_0 when signalled within the time (milliseconds, or INFINITE), else WAIT_TIMEOUT;
// WAIT_FAILED for a null or foreign handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);

union LARGE_INTEGER {
  std::int64_t QuadPart;
};
// The performance counter: the monotonic clock in 100-nanosecond units (frequency 10,000,000).
// Audio packet stamps ("QPC positions") are on the same scale.
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
namespace korvane::audio {

// The same counter as a plain number.
std::int64_t performanceCounterNow();

// What a thread that waits on an event does instead of sleeping, when the event's signaller is a
// loop that the waiting thread runs itself (an audio stream on a connection without a loop
// thread). run: one turn of the loop at most, returning by the deadline; wake: makes a thread
// that is inside run return soon (any thread).
struct EventPump {
  std::function<void(std::chrono::steady_clock::time_point deadline)> run;
  std::function<void()> wake;
};
// Attaches a pump to an event, or with null detaches it; false for a closed or foreign handle.
bool setEventPump(HANDLE event, std::shared_ptr<EventPump> pump);

}  // namespace korvane::audio
