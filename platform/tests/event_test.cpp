// Events: reset kinds and time-outs, and the pump that a waiting thread runs instead of sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio/event.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Closer {
  HANDLE h;
  ~Closer() { CloseHandle(h); }
};

TEST(Event, AutoResetAndManualResetAsSignalled) {
  HANDLE autoEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  Closer a{autoEvent}, m{manual};
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  SetEvent(autoEvent);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 10), WAIT_TIMEOUT);  // a successful wait reset it

  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // signalled when created
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // and stays so
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

// A pump like a sound-server loop's: a turn signals the event on the run the test chose, and
// otherwise either ends at once (a message for someone else) or sleeps until woken or the
// deadline.
struct FakeLoop {
  std::mutex mutex;
  std::condition_variable cv;
  bool sleeps = true;
  bool woken = false;
  int runs = 0;
  int signalOnRun = -1;
  std::thread::id runner;
  Clock::time_point lastDeadline;
  HANDLE event = nullptr;

  std::shared_ptr<korvane::audio::EventPump> pump() {
    auto p = std::make_shared<korvane::audio::EventPump>();
    p->run = [this](Clock::time_point deadline) {
      std::unique_lock lock(mutex);
      runner = std::this_thread::get_id();
      lastDeadline = deadline;
      if (++runs == signalOnRun) {
        lock.unlock();
        SetEvent(event);  // from inside a turn, as a stream callback does
        return;
      }
      if (!sleeps) return;
      cv.wait_until(lock, deadline, [this] { return woken; });
      woken = false;
    };
    p->wake = [this] {
      std::lock_guard lock(mutex);
      woken = true;
      cv.notify_all();
    };
    return p;
  }
};

TEST(EventPump, TheWaitingThreadRunsTheLoopUntilItsCallbackSignals) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Closer c{ev};
  FakeLoop loop;
  loop.event = ev;
  loop.signalOnRun = 3;
  loop.sleeps = false;
  ASSERT_TRUE(korvane::audio::setEventPump(ev, loop.pump()));
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(WaitForSingleObject(ev, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(loop.runs, 3);
  EXPECT_EQ(loop.runner, std::this_thread::get_id());
  EXPECT_GE(loop.lastDeadline, before + 59s);  // the wait's own deadline is handed to the loop
}

TEST(EventPump, TimesOutWhenNothingSignalsAndHandsTheDeadlineOn) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Closer c{ev};
  FakeLoop loop;
  loop.event = ev;
  ASSERT_TRUE(korvane::audio::setEventPump(ev, loop.pump()));
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(WaitForSingleObject(ev, 30), WAIT_TIMEOUT);
  EXPECT_GE(Clock::now(), before + 30ms);
  EXPECT_GE(loop.runs, 1);
  EXPECT_LE(loop.lastDeadline, before + 30ms + 5s);  // no turn was given more than the wait
}

TEST(EventPump, ASignalFromAnotherThreadWakesTheLoopAndADetachedPumpLeavesAPlainWait) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Closer c{ev};
  FakeLoop loop;
  loop.event = ev;
  ASSERT_TRUE(korvane::audio::setEventPump(ev, loop.pump()));

  // The waiter sleeps inside a turn; SetEvent elsewhere must wake that turn, or the wait would
  // last its whole minute.
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(ev, 60000); });
  const auto runs = [&] {
    std::lock_guard lock(loop.mutex);
    return loop.runs;
  };
  for (int i = 0; i < 2000 && runs() == 0; ++i) std::this_thread::sleep_for(1ms);
  const Clock::time_point before = Clock::now();
  SetEvent(ev);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_LT(Clock::now() - before, 30s);

  // Detached while a thread waits: the wait goes on without the pump and still ends on a signal.
  const int runsBefore = runs();
  result = 0xDEAD;
  std::thread second([&] { result = WaitForSingleObject(ev, 60000); });
  ASSERT_TRUE(korvane::audio::setEventPump(ev, nullptr));
  loop.pump()->wake();  // ends a turn the waiter may be in
  std::this_thread::sleep_for(20ms);
  SetEvent(ev);
  second.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_LE(runs(), runsBefore + 1);

  HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  EXPECT_FALSE(korvane::audio::setEventPump(closed, loop.pump()));
}

}  // namespace
