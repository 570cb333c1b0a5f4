#pragma once
// Real-time scheduling for audio threads, in the shape of the multimedia class scheduler and the
// multimedia timer. Everything here is best effort: where the system refuses real-time
// scheduling the calls fall back to a raised nice value, and where that is refused too they
// change nothing.
#include <pthread.h>

#include <cstdint>

// A thread's registration; revert it on the same thread.
struct MmThreadRegistration;

inline constexpr int AVRT_PRIORITY_NORMAL = 0;
inline constexpr int AVRT_PRIORITY_HIGH = 1;
inline constexpr int AVRT_PRIORITY_CRITICAL = 2;

// Registers the calling thread for audio work (the task name is kept for symmetry with the other
// platforms and not interpreted). Answers null when nothing could be raised.
MmThreadRegistration* AvSetMmThreadCharacteristicsW(const wchar_t* taskName,
                                                    std::uint32_t* taskIndex);

// Raises the registered thread further (AVRT_PRIORITY_HIGH or AVRT_PRIORITY_CRITICAL). Answers
// whether the change took.
bool AvSetMmThreadPriority(MmThreadRegistration* registration, int priority);

// Restores the scheduling the thread had before it registered and frees the registration.
bool AvRevertMmThreadCharacteristics(MmThreadRegistration* registration);

// The multimedia timer resolution: timers and sleeps here are already precise to well below a
// millisecond, so both calls only answer success (0).
unsigned timeBeginPeriod(unsigned periodMs);
unsigned timeEndPeriod(unsigned periodMs);

namespace korvane::platform {

// Names the calling thread (at most 15 bytes are kept), as tools that list threads show it.
void setCurrentThreadName(const char* name);
}  // namespace korvane::platform

namespace korvane::platform {

// A mutex with priority inheritance, for state that real-time audio threads share with ordinary
// ones: an ordinary thread that holds it runs at the priority of the audio thread waiting for it,
// so that other work on a busy machine cannot hold the audio thread up through the lock.
class PriorityInheritingMutex {
 public:
  PriorityInheritingMutex();
  ~PriorityInheritingMutex();
  PriorityInheritingMutex(const PriorityInheritingMutex&) = delete;
  PriorityInheritingMutex& operator=(const PriorityInheritingMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

}  // namespace korvane::platform
