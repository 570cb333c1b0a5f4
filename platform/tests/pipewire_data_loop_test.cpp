// The thread that runs a PipeWire connection's data loop (the keeper, or an audio thread that took
// it): what that thread asks of the loop runs at once, and the loop changes hands while other
// threads ask things of it under the connection's lock, as the client library does, without any
// of them running beside a wait of the loop or waiting for ever.
#include "platform/audio/pipewire_data_loop.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using korvane::audio::pipewire::DataLoop;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A context-free data loop and a thread loop for the lock, as a connection has them.
struct Loops {
  Loops() {
    pw_init(nullptr, nullptr);
    lock = pw_thread_loop_new("test-lock", nullptr);
    data = pw_data_loop_new(nullptr);
    if (lock && data) {
      pw_thread_loop_start(lock);
      loop = std::make_unique<DataLoop>(data, lock);
    }
  }
  ~Loops() {
    loop.reset();
    if (lock) {
      pw_thread_loop_stop(lock);
      pw_thread_loop_destroy(lock);
    }
    if (data) pw_data_loop_destroy(data);
  }
  pw_thread_loop* lock = nullptr;
  pw_data_loop* data = nullptr;
  std::unique_ptr<DataLoop> loop;
};

// What a request saw of the thread it ran on.
struct Seen {
  std::thread::id thread;
  bool ran = false;
};

int note(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) {
  auto* seen = static_cast<Seen*>(data);
  seen->thread = std::this_thread::get_id();
  seen->ran = true;
  return 0;
}

TEST(PipewireDataLoop, ARequestRunsAtOnceOnTheThreadThatRunsTheLoopAndOnTheKeeperOtherwise) {
  Loops l;
  ASSERT_TRUE(l.loop);
  std::thread route([&] {
    l.loop->runUntil(Clock::now() + 1ms);
    ASSERT_TRUE(l.loop->takenHere());
    // The library's own request from this thread (a render side's trigger): not queued for the
    // loop's next turn, but run here before the call returns.
    Seen direct;
    pw_loop_invoke(l.loop->loop(), &note, 0, nullptr, 0, false, &direct);
    EXPECT_TRUE(direct.ran);
    EXPECT_EQ(direct.thread, std::this_thread::get_id());

    l.loop->release();
    EXPECT_FALSE(l.loop->takenHere());
    Seen kept;
    l.loop->runInLoop(&note, &kept);
    EXPECT_TRUE(kept.ran);
    EXPECT_NE(kept.thread, std::this_thread::get_id());
  });
  route.join();
}

TEST(PipewireDataLoop, HandOversLeaveNoRequestBesideAWaitAndNoLockHolderWaitingForEver) {
  Loops l;
  ASSERT_TRUE(l.loop);
  pw_loop* loop = l.loop->loop();
  const int fds[2] = {eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK),
                      eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  std::atomic<bool> done{false};
  std::atomic<int> handOvers{0}, requests{0};
  // A thread takes the loop, runs it for a few turns, and hands it back, over and over (a route
  // that starts and stops, and takes the connection's lock between).
  std::thread route([&] {
    while (!done.load()) {
      for (int i = 0; i < 3; ++i) l.loop->runUntil(Clock::now());
      l.loop->release();
      handOvers.fetch_add(1);
    }
  });
  // Meanwhile requests that add and remove a source of their own, as a stream does (a source
  // removed beside a wait aborts the program): the library's, made by a holder of the lock that
  // waits for the loop, and this file's own.
  struct Request {
    pw_loop* loop;
    spa_source source;
  };
  auto addRemove = [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) -> int {
    auto* r = static_cast<Request*>(data);
    if (pw_loop_add_source(r->loop, &r->source) < 0) return 0;
    // Long enough for a wait that begins meanwhile to be caught.
    std::this_thread::sleep_for(100us);
    pw_loop_remove_source(r->loop, &r->source);
    return 0;
  };
  auto request = [&](int fd) {
    Request r{loop, {}};
    r.source.func = [](spa_source*) {};
    r.source.fd = fd;
    r.source.mask = SPA_IO_IN;
    return r;
  };
  std::thread library([&] {
    while (!done.load()) {
      Request r = request(fds[0]);
      pw_thread_loop_lock(l.lock);
      pw_loop_invoke(loop, addRemove, 0, nullptr, 0, true, &r);
      pw_thread_loop_unlock(l.lock);
      requests.fetch_add(1);
      std::this_thread::sleep_for(50us);
    }
  });
  std::thread client([&] {
    while (!done.load()) {
      Request r = request(fds[1]);
      l.loop->runInLoop(addRemove, &r);
      requests.fetch_add(1);
      std::this_thread::sleep_for(50us);
    }
  });
  const auto until = Clock::now() + 2s;
  while (Clock::now() < until && (handOvers.load() < 2000 || requests.load() < 4000))
    std::this_thread::sleep_for(10ms);
  done = true;
  route.join();
  library.join();
  client.join();
  for (int fd : fds) ::close(fd);
  EXPECT_GT(handOvers.load(), 0);
  EXPECT_GT(requests.load(), 0);
}

}  // namespace
