#pragma once
// Who runs a PipeWire connection's data loop, the loop whose callbacks are the streams' process
// callbacks: a keeper thread of ours (real-time), or the audio thread that waits on a route's
// capture event, which then runs the loop itself while it waits. A capture cycle, the client's
// processing of it and the trigger of the route's render side (in the thread's next turn of the
// loop, before it sleeps) then take one wake-up of one thread, instead of a wake-up of the keeper
// for the capture, one of the client's thread and one of the keeper again for the trigger.
//
// A thread that has taken the loop holds it between its waits: the loop's callbacks, and what
// other threads ask of the loop, then wait for its next wait (a cycle at most). It lets go, and
// the keeper runs the loop again, when it calls release: before it takes the connection's lock
// (whose holder may be waiting on the loop), when it no longer waits on the route's event, and
// when the thread ends. At most one thread other than the keeper takes the loop at a time.
//
// The thread that runs the loop is also the loop's own thread (it entered it), so that what it
// asks of the loop itself (the trigger of a route's render side) runs at once instead of through
// the loop's wake-up. The loop's own thread changes only while the connection's lock is held and
// no thread waits on the loop: what another thread asks of the loop meanwhile (a loop that no
// thread has entered runs it in the asking thread at once) then cannot run beside a wait. Every
// such request is made under that lock: the library's own from the connection's thread or under
// its lock, this file's from runInLoop. While the changing thread waits for the lock, the keeper
// runs the loop, so that the lock's holder gets what it waits on the loop for.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

struct pw_data_loop;
struct pw_loop;
struct pw_thread_loop;
struct spa_source;
struct spa_loop;

namespace korvane::audio::pipewire {

class DataLoop {
 public:
  // Takes over the context's data loop: its own thread is stopped (nothing runs on the loop
  // yet) and the keeper runs the loop from here on. lock is the connection's thread loop, whose
  // lock every request to the data loop from another thread is made under.
  DataLoop(pw_data_loop* loop, pw_thread_loop* lock);
  // The keeper ends. No other thread may hold the loop then.
  ~DataLoop();
  DataLoop(const DataLoop&) = delete;
  DataLoop& operator=(const DataLoop&) = delete;

  pw_loop* loop() const { return loop_; }
  // The calling thread runs the loop's callbacks now (the keeper, or a thread that took it).
  bool heldHere() const;
  // The calling thread has taken the loop (it is not the keeper).
  bool takenHere() const;
  // Takes the loop if the calling thread does not hold it (waiting for the connection's lock
  // and for the keeper to let go), then waits for the loop's sources until the deadline and runs
  // what is ready. Returns after the first callbacks ran, or at the deadline. The caller does not
  // hold the connection's lock.
  void runUntil(std::chrono::steady_clock::time_point deadline);
  // Makes the thread that runs the loop return from its wait soon (any thread; none on the
  // thread that runs it, which sees what it was woken for once its callback returns).
  void wake();
  // The calling thread lets go of the loop if it holds it (not the keeper); the keeper runs it.
  // The caller does not hold the connection's lock.
  void release();
  // Runs fn(data) where the loop's callbacks run and returns once it ran: here at once when the
  // calling thread runs the loop (no callback of it can be running), else in the loop's next
  // turn, asked under the connection's lock.
  void runInLoop(int (*fn)(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*),
                 void* data);

 private:
  void keep();
  void take();
  // Under mutex_: the keeper stops running the loop, and returns once it has.
  void parkKeeper(std::unique_lock<std::mutex>& lock);

  pw_data_loop* dataLoop_ = nullptr;
  pw_loop* loop_ = nullptr;
  pw_thread_loop* lock_ = nullptr;
  spa_source* wakeSource_ = nullptr;  // makes the loop's wait return
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> quit_{false};  // changed under the mutex
  std::atomic<bool> serve_{true};  // the keeper is to run the loop; changed under the mutex
  bool enter_ = true;              // the keeper is to be the loop's thread
  bool entered_ = false;           // the keeper is the loop's thread
  bool serving_ = false;           // the keeper runs the loop
  bool takenIn_ = false;           // another thread holds it (or is taking it)
  std::thread keeper_;
};

}  // namespace korvane::audio::pipewire
