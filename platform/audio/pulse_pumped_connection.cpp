// The loop of a connection: the threaded main loop of the shared connection, or, for the streams
// of one event-driven audio client, a loop of our own (PumpLoop) that the client's own audio
// thread runs while it waits on its event. Running it in the audio thread saves two thread wake-ups
// per server message (loop thread, then audio thread) and the hand-over of every render write.
//
// Whoever runs a turn of the pumped loop holds the lock except while it sleeps in poll (as the
// threaded loop does), so other threads may lock it and call the library meanwhile; a call that
// queues work for the loop wakes the sleeper. One thread runs the loop at a time; others that
// want a turn wait until the running turn has ended.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio/pulse_connection.h"
#include "platform/audio/pulse_pump_loop.h"

namespace korvane::audio::pulse {

struct Connection::Pump {
  std::unique_ptr<PumpLoop> loop;
  std::mutex mutex;
  std::condition_variable_any turnEnded;  // after each turn, and on signal
  // The thread running a turn, if any, and whether it is in the loop's callbacks (written under
  // the mutex; read elsewhere only to ask "is it me?").
  std::atomic<std::thread::id> runner{std::thread::id()};
  std::atomic<bool> dispatching{false};
  std::atomic<std::int64_t> lastTurn{0};  // steady-clock nanoseconds when the last turn ended

  // One turn by the calling thread (mutex held): sleeps in poll until a message, a timer or a
  // wake-up, or the timeout (microseconds, -1 none), then runs the callbacks that are due. The
  // thread holds the mutex throughout, except while it sleeps.
  void runTurn(int timeoutUsec) {
    runner = std::this_thread::get_id();
    dispatching = true;
    loop->runTurn(timeoutUsec, mutex);
    dispatching = false;
    runner = std::thread::id();
    lastTurn = std::chrono::steady_clock::now().time_since_epoch().count();
    turnEnded.notify_all();
  }
};

void Connection::PumpDeleter::operator()(Pump* p) const { delete p; }

std::shared_ptr<Connection> Connection::openPumped(const std::string& clientName,
                                                   std::string* error) {
  auto set = [&](const std::string& e) {
    if (error) *error = e;
  };
  std::shared_ptr<Connection> conn(new Connection());
  conn->pump_.reset(new Pump());
  Pump& p = *conn->pump_;
  p.loop = PumpLoop::create();
  if (!p.loop) {
    set("cannot create the sound server main loop");
    return nullptr;
  }
  if (!conn->createContext(p.loop->api(), clientName, error)) return nullptr;
  pa_context_set_state_callback(
      conn->context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->signal(); },
      conn.get());
  conn->lock();
  bool ready = false;
  if (pa_context_connect(conn->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    set(conn->connectError());
  else
    ready = conn->waitReadyLocked(error);
  conn->unlock();
  return ready ? conn : nullptr;
}

void Connection::closePumped() {
  lock();
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  unlock();
}

void Connection::lock() const {
  if (!pump_) {
    pa_threaded_mainloop_lock(loop_);
    return;
  }
  pump_->mutex.lock();
}

void Connection::unlock() const {
  if (!pump_) {
    pa_threaded_mainloop_unlock(loop_);
    return;
  }
  pump_->mutex.unlock();
}

bool Connection::inLoopThread() const {
  if (!pump_) return pa_threaded_mainloop_in_thread(loop_) != 0;
  return pump_->dispatching.load(std::memory_order_relaxed) &&
         pump_->runner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

pa_mainloop_api* Connection::api() const {
  return pump_ ? pump_->loop->api() : pa_threaded_mainloop_get_api(loop_);
}

void Connection::signal() {
  if (!pump_) {
    pa_threaded_mainloop_signal(loop_, 0);
    return;
  }
  pump_->turnEnded.notify_all();
}

void Connection::flushLocked() {
  if (pump_) pump_->loop->flush();
}

void Connection::wakeUp() {
  if (pump_ && !inLoopThread()) pump_->loop->wakeUp();
}

void Connection::wait() {
  if (!pump_) {
    pa_threaded_mainloop_wait(loop_);
    return;
  }
  Pump& p = *pump_;
  if (p.runner.load() != std::thread::id()) {
    p.turnEnded.wait(p.mutex);
    return;
  }
  p.runTurn(-1);
}

void Connection::pumpOnce(std::chrono::steady_clock::time_point deadline) {
  if (!pump_) return;
  Pump& p = *pump_;
  std::unique_lock hold(p.mutex);
  if (p.runner.load() != std::thread::id()) {
    p.turnEnded.wait_until(hold, deadline);
    return;
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  const auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
  p.runTurn(us > 0 ? static_cast<int>(std::min<long long>(us, 1'000'000'000)) : 0);
}

void Connection::pumpIfIdle(std::chrono::microseconds idle) {
  if (!pump_) return;
  Pump& p = *pump_;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::int64_t idleNs = std::chrono::nanoseconds(idle).count();
  if (now - p.lastTurn.load(std::memory_order_relaxed) < idleNs) return;
  std::unique_lock hold(p.mutex, std::try_to_lock);
  if (!hold.owns_lock() || p.runner.load() != std::thread::id()) return;
  p.runTurn(0);
}

}  // namespace korvane::audio::pulse
