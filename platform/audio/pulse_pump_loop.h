#pragma once
// The main loop of a pumped connection (see Connection::openPumped): the event sources libpulse
// asks for (file descriptors, timers, deferred work), run one turn at a time by whichever audio
// thread waits on the connection's streams.
//
// libpulse enables a deferred event for every message it queues, and a general-purpose loop
// wakes itself for each one through a pipe, even when the thread that queues it is the one that
// will run the loop next. Here only a thread that finds the loop asleep in poll wakes it, and the
// deferred work of a turn (the acknowledgements of the data just read, the writes just queued)
// is sent before the turn ends instead of in a turn of its own.
//
// While the sources stay as they are (on PulseAudio, where the data moves through shared memory
// and the socket is quiet), the descriptors are watched through an epoll set: a turn's sleep is
// one epoll_pwait2 call, with no poll set to build and no wait queue to join and leave for every
// descriptor on every wake-up. Where libpulse re-targets a source turn after turn (the socket of
// a server that carries the data on it, as PipeWire's pulse server does: every read and write
// asks for other events), a turn polls the sources as they are instead, since keeping the epoll
// set in step would cost a call for each change.
//
// The caller serialises all calls with one mutex (the connection's lock), which a turn lets go
// only while it sleeps in poll; wakeUp may be called from any thread without it.

#include <poll.h>
#include <pulse/mainloop-api.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace korvane::audio::pulse {

class PumpLoop {
 public:
  // Null when the loop's wake-up descriptor cannot be created.
  static std::unique_ptr<PumpLoop> create();
  ~PumpLoop();
  PumpLoop(const PumpLoop&) = delete;
  PumpLoop& operator=(const PumpLoop&) = delete;

  pa_mainloop_api* api() { return &api_; }

  // One turn (lock held): runs the deferred work, sleeps in poll with the lock let go until an
  // event source is ready, a timer is due, a wake-up or the timeout (microseconds, -1: none),
  // then runs the callbacks that are due and the deferred work they queued.
  void runTurn(int timeoutUsec, std::mutex& lock);
  // Makes a turn that sleeps in poll return, or the next turn not sleep when none does (any
  // thread).
  void wakeUp();
  // Runs the deferred work now (lock held), as a turn would first: what the caller's library
  // calls queued for the server goes out without a turn of its own.
  void flush() { runDeferred(); }

  struct Io;
  struct Timer;
  struct Defer;

 private:
  PumpLoop() = default;
  void runDeferred();
  void runTimers();
  void runIo();
  void collect();
  // Wakes a sleeping turn when an event source changes under the lock from another thread.
  void changed();
  // Brings the epoll set in line with the live io sources (after a source was added, freed or
  // asked for other events).
  void syncWatched();
  // Sleeps until a watched descriptor is ready or the wait (microseconds, -1: none) is up;
  // the number of ready descriptors in ready_.
  int sleep(std::int64_t waitUsec);
  // The same through a poll set of the live sources (built in buildPollSet, lock held); the
  // sources' ready events are set from it in takePolled.
  void buildPollSet();
  int pollSleep(std::int64_t waitUsec);
  bool takePolled();
  bool takeReady(int count);
  std::int64_t nextTimerUsec() const;  // wall-clock microseconds; -1 when no timer is set

  pa_mainloop_api api_{};
  int wakeFd_ = -1;
  int epollFd_ = -1;
  std::atomic<bool> polling_{false};
  std::atomic<bool> wakePending_{false};  // a wake-up came while no turn polled
  bool dirty_ = false;                    // sources were freed: collect them after the turn
  bool watchDirty_ = false;               // io sources changed since the last turn
  bool epollStale_ = false;               // the epoll set does not match the io sources
  int stableTurns_ = 0;                   // turns in a row without a change to the io sources
  bool pwait2Missing_ = false;            // the kernel has no epoll_pwait2: millisecond waits
  std::vector<std::unique_ptr<Io>> io_;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<std::unique_ptr<Defer>> defers_;
  std::size_t enabledDefers_ = 0;
  // What the epoll set watches: one entry per descriptor, with the union of its sources' events;
  // freedFds_: descriptors whose source was freed since the last sync (a descriptor number
  // that libpulse closed and opened again must be added afresh).
  struct Watched {
    int fd;
    std::uint32_t events;
  };
  std::vector<Watched> watched_;
  std::vector<int> freedFds_;
  std::vector<epoll_event> ready_;
  std::vector<pollfd> fds_;  // a polling turn's set: the wake-up first, then polled_ in order
  std::vector<Io*> polled_;
};

}  // namespace korvane::audio::pulse
