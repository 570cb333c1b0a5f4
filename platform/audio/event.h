#pragma once
// Event objects that audio streams signal and audio threads wait on, and the performance
// counter that stamps audio packets.
#include <cstdint>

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

}  // namespace korvane::audio

// The programs still call these by their plain names; the names leave the global namespace once
// the programs' own code is in namespaces.
using korvane::audio::performanceCounterNow;
