/*
 * Raises the calling thread to SCHED_FIFO, or failing that to a stronger nice value, and keeps the
 * earlier scheduling in a heap registration so that it can be put back. Registering creates that
 * record, the priority call reads from it which way was granted, and reverting restores the thread
 * and frees the record. These calls act on the thread that makes them, so a registration used from
 * another thread would change the wrong one.
 */
#include "platform/base/realtime_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

struct MmThreadRegistration {
  int oldPolicy = SCHED_OTHER;
  sched_param oldParam{};
  int oldNice = 0;
  bool realtime = false;  // SCHED_FIFO was granted
  bool niced = false;     // only the nice value could be raised
};

namespace {

// Real-time priorities stay in the lower part of the range, below the kernel's own threads.
int fifoPriority(int level) {
  const int lo = sched_get_priority_min(SCHED_FIFO);
  // With Linux's minimum of 1, levels 0, 1 and 2 give priorities 10, 20 and 30.
  return lo + 9 + 10 * level;
}

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

MmThreadRegistration* AvSetMmThreadCharacteristicsW(const wchar_t*, std::uint32_t* taskIndex) {
  if (taskIndex) *taskIndex = 0;
  auto* reg = new MmThreadRegistration;
  pthread_getschedparam(pthread_self(), &reg->oldPolicy, &reg->oldParam);
  // getpriority can rightly answer -1, so errno is cleared first to tell that value from a
  // failure.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(threadId()));
  reg->oldNice = errno == 0 ? nice : 0;

  sched_param param{};
  param.sched_priority = fifoPriority(AVRT_PRIORITY_NORMAL);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
    reg->realtime = true;
    return reg;
  }
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), -10) == 0) {
    reg->niced = true;
    return reg;
  }
  delete reg;
  return nullptr;
}

bool AvSetMmThreadPriority(MmThreadRegistration* reg, int priority) {
  if (!reg) return false;
  if (reg->realtime) {
    sched_param param{};
    param.sched_priority = fifoPriority(priority);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }
  // Without SCHED_FIFO the levels become nice values: 0 gives -10, 1 gives -12 and 2 gives -15.
  const int nice = priority >= AVRT_PRIORITY_CRITICAL ? -15
                   : priority >= AVRT_PRIORITY_HIGH   ? -12
                                                      : -10;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), nice) == 0;
}

bool AvRevertMmThreadCharacteristics(MmThreadRegistration* reg) {
  if (!reg) return false;
  bool ok = true;
  if (reg->realtime)
    ok = pthread_setschedparam(pthread_self(), reg->oldPolicy, &reg->oldParam) == 0;
  // The call stands before "&& ok" so that the nice value is put back even when restoring the
  // policy failed.
  if (reg->realtime || reg->niced)
    ok = setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), reg->oldNice) == 0 && ok;
  delete reg;
  return ok;
}

unsigned timeBeginPeriod(unsigned) { return 0; }
unsigned timeEndPeriod(unsigned) { return 0; }

void korvane::platform::setCurrentThreadName(const char* name) {
  // The kernel holds 15 bytes and a terminating zero; pthread_setname_np refuses a longer name
  // outright, so it is cut here.
  char shortName[16] = {};
  for (int i = 0; i < 15 && name[i]; ++i) shortName[i] = name[i];
  pthread_setname_np(pthread_self(), shortName);
}

namespace korvane::platform {

PriorityInheritingMutex::PriorityInheritingMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

PriorityInheritingMutex::~PriorityInheritingMutex() { pthread_mutex_destroy(&mutex_); }

void PriorityInheritingMutex::lock() { pthread_mutex_lock(&mutex_); }

bool PriorityInheritingMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

void PriorityInheritingMutex::unlock() { pthread_mutex_unlock(&mutex_); }

}  // namespace korvane::platform
