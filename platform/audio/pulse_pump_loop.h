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
// The caller serialises all calls with one mutex (the connection's lock), which a turn lets go
// only while it sleeps in poll; wakeUp may be called from any thread without it.

#include <poll.h>
#include <pulse/mainloop-api.h>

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
  // Makes a turn that sleeps in poll return (any thread).
  void wakeUp();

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
  std::int64_t nextTimerUsec() const;  // wall-clock microseconds; -1 when no timer is set

  pa_mainloop_api api_{};
  int wakeFd_ = -1;
  std::atomic<bool> polling_{false};
  bool dirty_ = false;  // sources were freed: collect them after the turn
  std::vector<std::unique_ptr<Io>> io_;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<std::unique_ptr<Defer>> defers_;
  std::size_t enabledDefers_ = 0;
  std::vector<pollfd> fds_;  // the turn's poll set: the wake-up first, then io_ in order
  std::vector<Io*> polled_;  // the io sources of fds_[1...]
};

}  // namespace korvane::audio::pulse
