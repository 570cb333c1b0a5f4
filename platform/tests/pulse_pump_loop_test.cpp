// The loop that an audio thread runs for its sound-server connection: deferred work, timers and
// file descriptors as libpulse uses them, sources freed by callbacks of the same turn, and wake-ups
// from other threads.
#include "platform/audio/pulse_pump_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/timeval.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvane::audio::pulse::PumpLoop;
using namespace std::chrono_literals;

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void put() { ASSERT_EQ(::write(fd[1], "x", 1), 1); }
  void closeWriter() {
    ::close(fd[1]);
    fd[1] = -1;
  }
};

struct Fixture {
  std::unique_ptr<PumpLoop> loop = PumpLoop::create();
  std::mutex lock;
  pa_mainloop_api* api() { return loop->api(); }
  void turn(int timeoutUsec) {
    std::lock_guard hold(lock);
    loop->runTurn(timeoutUsec, lock);
  }
};

TEST(PumpLoop, DeferredWorkQueuedByACallbackIsDoneInTheSameTurn) {
  Fixture f;
  ASSERT_TRUE(f.loop);
  struct State {
    pa_defer_event* reply = nullptr;
    int reads = 0, replies = 0;
  } s;
  Pipe p;
  // A message arrives; reading it queues a reply as deferred work (as libpulse queues the
  // acknowledgement of a memory block), which must go out before the turn ends.
  s.reply = f.api()->defer_new(
      f.api(),
      [](pa_mainloop_api* a, pa_defer_event* e, void* ud) {
        ++static_cast<State*>(ud)->replies;
        a->defer_enable(e, 0);
      },
      &s);
  f.turn(0);
  EXPECT_EQ(s.replies, 1);  // a new deferred event is enabled
  f.api()->io_new(
      f.api(), p.fd[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* a, pa_io_event*, int fd, pa_io_event_flags_t flags, void* ud) {
        auto* st = static_cast<State*>(ud);
        EXPECT_TRUE(flags & PA_IO_EVENT_INPUT);
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 1);
        ++st->reads;
        a->defer_enable(st->reply, 1);
      },
      &s);
  p.put();
  f.turn(-1);
  EXPECT_EQ(s.reads, 1);
  EXPECT_EQ(s.replies, 2);
  f.turn(0);  // nothing is left over for the next turn
  EXPECT_EQ(s.replies, 2);
}

TEST(PumpLoop, ASourceFreedByAnEarlierCallbackOfTheTurnIsNotCalled) {
  Fixture f;
  struct State {
    pa_io_event* second = nullptr;
    pa_defer_event* work = nullptr;
    std::vector<int> called;
  } s;
  Pipe a, b;
  a.put();
  b.put();
  auto note = [](pa_mainloop_api* api, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
    auto* st = static_cast<State*>(ud);
    st->called.push_back(fd);
    // The first one called frees the other and the deferred work, as a stream that ends frees
    // its sources.
    if (st->second) api->io_free(st->second);
    st->second = nullptr;
    if (st->work) api->defer_free(st->work);
    st->work = nullptr;
  };
  f.api()->io_new(f.api(), a.fd[0], PA_IO_EVENT_INPUT, note, &s);
  s.second = f.api()->io_new(f.api(), b.fd[0], PA_IO_EVENT_INPUT, note, &s);
  s.work = f.api()->defer_new(
      f.api(), [](pa_mainloop_api*, pa_defer_event*, void*) { ADD_FAILURE() << "freed work ran"; },
      nullptr);
  f.api()->defer_enable(s.work, 0);
  f.turn(-1);
  ASSERT_EQ(s.called.size(), 1u);
  EXPECT_EQ(s.called[0], a.fd[0]);
  f.turn(0);
  EXPECT_EQ(s.called.size(), 2u);  // the first pipe is still readable; the freed one stays quiet
}

TEST(PumpLoop, TimersFireOnceWhenDueAndAgainWhenRestarted) {
  Fixture f;
  int fired = 0;
  auto count = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
    ++*static_cast<int*>(ud);
  };
  timeval now{};
  gettimeofday(&now, nullptr);
  timeval soon = now;
  pa_timeval_add(&soon, 2000);  // 2 ms: a turn without a timeout of its own sleeps until then
  pa_time_event* t = f.api()->time_new(f.api(), &soon, count, &fired);
  pa_time_event* unset = f.api()->time_new(f.api(), nullptr, count, &fired);
  for (int i = 0; i < 100 && fired == 0; ++i) f.turn(-1);
  EXPECT_EQ(fired, 1);
  f.turn(0);
  EXPECT_EQ(fired, 1);  // once
  f.api()->time_restart(t, &now);
  f.turn(0);
  EXPECT_EQ(fired, 2);
  f.api()->time_restart(t, nullptr);
  f.turn(0);
  EXPECT_EQ(fired, 2);
  f.api()->time_free(t);
  f.api()->time_free(unset);
}

TEST(PumpLoop, HangUpIsReportedWithoutBeingAskedFor) {
  Fixture f;
  pa_io_event_flags_t seen = PA_IO_EVENT_NULL;
  Pipe p;
  f.api()->io_new(
      f.api(), p.fd[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* a, pa_io_event* e, int, pa_io_event_flags_t flags, void* ud) {
        *static_cast<pa_io_event_flags_t*>(ud) = flags;
        a->io_free(e);
      },
      &seen);
  p.closeWriter();
  f.turn(-1);
  EXPECT_TRUE(seen & PA_IO_EVENT_HANGUP);
}

TEST(PumpLoop, ADescriptorIsWatchedForWhatItsSourceAsksNow) {
  // Once its sources have stayed as they are for a few turns, the loop sleeps through a watch
  // set that it keeps between turns: a source that asks for other events, and a descriptor
  // number that libpulse closed and opened again for a new source (as a reconnect does), must
  // be watched as they are now once the loop is back on that set.
  for (const char* change : {"enabled later", "number reused"}) {
    SCOPED_TRACE(change);
    Fixture f;
    int reads = 0;
    auto count = [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t flags, void* ud) {
      EXPECT_TRUE(flags & PA_IO_EVENT_INPUT);
      char c;
      while (::read(fd, &c, 1) == 1) ++*static_cast<int*>(ud);
    };
    auto settle = [&] {
      for (int i = 0; i < 12; ++i) f.turn(0);
    };
    Pipe p;
    ASSERT_EQ(::fcntl(p.fd[0], F_SETFL, O_NONBLOCK), 0);
    const bool enabledLater = std::string(change) == "enabled later";
    pa_io_event* e = f.api()->io_new(
        f.api(), p.fd[0], enabledLater ? PA_IO_EVENT_NULL : PA_IO_EVENT_INPUT, count, &reads);
    settle();
    p.put();
    f.turn(0);
    EXPECT_EQ(reads, enabledLater ? 0 : 1);
    if (enabledLater) {
      f.api()->io_enable(e, PA_IO_EVENT_INPUT);
    } else {
      f.api()->io_free(e);
      Pipe q;
      // The new pipe's reading end takes the old number (the old pipe is closed by it).
      ASSERT_EQ(::dup2(q.fd[0], p.fd[0]), p.fd[0]);
      ::close(p.fd[1]);
      p.fd[1] = ::dup(q.fd[1]);
      ASSERT_EQ(::fcntl(p.fd[0], F_SETFL, O_NONBLOCK), 0);
      f.api()->io_new(f.api(), p.fd[0], PA_IO_EVENT_INPUT, count, &reads);
    }
    settle();
    reads = 0;
    p.put();
    f.turn(0);
    EXPECT_EQ(reads, 1);
  }
}

TEST(PumpLoop, AnotherThreadWakesASleepingTurn) {
  // By a wake-up, and by work it queues under the lock while the turn sleeps.
  for (bool byWork : {false, true}) {
    SCOPED_TRACE(byWork ? "queued work" : "wake-up");
    Fixture f;
    int done = 0;
    pa_defer_event* work = f.api()->defer_new(
        f.api(),
        [](pa_mainloop_api* a, pa_defer_event* e, void* ud) {
          ++*static_cast<int*>(ud);
          a->defer_enable(e, 0);
        },
        &done);
    f.turn(0);
    ASSERT_EQ(done, 1);
    // The other thread gets the lock only once the turn has let it go to sleep in poll.
    std::unique_lock hold(f.lock);
    std::thread other([&] {
      std::lock_guard wait(f.lock);
      if (byWork)
        f.api()->defer_enable(work, 1);
      else
        f.loop->wakeUp();
    });
    f.loop->runTurn(-1, f.lock);  // no timeout: only the other thread ends it
    hold.unlock();
    other.join();
    EXPECT_EQ(done, byWork ? 2 : 1);
    f.api()->defer_free(work);
  }
}

TEST(PumpLoop, AWakeUpWhileNoTurnPollsKeepsTheNextTurnFromSleepingOnce) {
  // The waiter of an event looks at it, then runs a turn: a wake-up in between must not be lost,
  // and it ends one turn only.
  Fixture f;
  f.loop->wakeUp();
  const auto start = std::chrono::steady_clock::now();
  f.turn(10'000'000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto next = std::chrono::steady_clock::now();
  f.turn(20'000);
  EXPECT_GE(std::chrono::steady_clock::now() - next, 20ms);
}

}  // namespace
