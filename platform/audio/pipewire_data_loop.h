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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

struct pw_data_loop;
struct pw_loop;
struct spa_source;
struct spa_loop;

namespace korvane::audio::pipewire {

class DataLoop {
 public:
  // Takes over the context's data loop: its own thread is stopped (nothing runs on the loop
  // yet) and the keeper runs the loop from here on.
  explicit DataLoop(pw_data_loop* loop);
  // The keeper ends. No other thread may hold the loop then.
  ~DataLoop();
  DataLoop(const DataLoop&) = delete;
  DataLoop& operator=(const DataLoop&) = delete;

  pw_loop* loop() const { return loop_; }
  // The calling thread runs the loop's callbacks now (the keeper, or a thread that took it).
  bool heldHere() const;
  // The calling thread has taken the loop (it is not the keeper).
  bool takenHere() const;
  // Takes the loop if the calling thread does not hold it (waiting for the keeper to let go, at
  // most until the deadline), then waits for the loop's sources until the deadline and runs
  // what is ready. Returns after the first callbacks ran, or at the deadline.
  void runUntil(std::chrono::steady_clock::time_point deadline);
  // Makes the thread that runs the loop return from its wait soon (any thread; none on the
  // thread that runs it, which sees what it was woken for once its callback returns).
  void wake();
  // The calling thread lets go of the loop if it holds it (not the keeper); the keeper runs it.
  void release();
  // Runs fn(data) where the loop's callbacks run and returns once it ran: here at once when the
  // calling thread runs the loop (no callback of it can be running), else in the loop's next
  // turn. (A thread that runs the loop without being its own thread would otherwise wait for
  // itself.)
  void runInLoop(int (*fn)(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*),
                 void* data);

 private:
  void keep();
  void take();

  pw_data_loop* dataLoop_ = nullptr;
  pw_loop* loop_ = nullptr;
  spa_source* wakeSource_ = nullptr;  // makes the loop's wait return
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> quit_{false};  // changed under the mutex
  bool entered_ = false;           // the keeper is the loop's thread
  bool keeperIn_ = false;          // the keeper runs the loop
  bool takenIn_ = false;           // another thread holds it
  std::atomic<int> wanted_{0};     // threads waiting to take it; changed under the mutex
  std::thread keeper_;
};

}  // namespace korvane::audio::pipewire
