/*
 * Checks the backend's small helpers: a lock that remembers a fault, a pool for blocking jobs, and
 * the UTF-8 and white space functions. The tests share no state and can run in any order. The text
 * cases spell out their bytes, so the results do not depend on the encoding of the source.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/backend/lib/guarded.h"
#include "app/backend/lib/task_runtime.h"
#include "app/backend/lib/utf8.h"

using namespace korvane;
using namespace std::chrono_literals;

TEST(Guarded, AnExceptionInsideTheLockPoisonsIt) {
  Guarded<int> g(1);
  { **g.lock() = 2; }
  EXPECT_FALSE(g.poisoned());
  try {
    // The lock is still held when the exception unwinds this block, and its destruction during
    // unwinding poisons the value. After that, lock() returns an empty optional.
    auto l = g.lock();
    **l = 3;
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.poisoned());
  EXPECT_FALSE(g.lock().has_value());
}

TEST(TaskRuntime, BlockingPoolGrowsOneThreadPerJobInProgress) {
  TaskRuntime runtime(1, 100ms);
  std::promise<void> release;
  // Each job holds its own copy of the gate and blocks on it, so five can run at once only if each
  // has its own thread.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < 5; ++i) {
    runtime.spawnBlocking([&, gate] {
      running.fetch_add(1);
      gate.wait();
    });
  }
  // Waits at most about 2.5 s (500 times 5 ms) and stops as soon as all five run.
  for (int i = 0; i < 500 && running.load() < 5; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running.load(), 5);  // none waited for another
  release.set_value();
  // Idle threads end after their idle time; a new job still runs.
  std::this_thread::sleep_for(300ms);
  std::promise<int> done;
  runtime.spawnBlocking([&] { done.set_value(7); });
  EXPECT_EQ(done.get_future().get(), 7);
  EXPECT_LE(runtime.blockingThreads(), 2u);
}

TEST(TaskRuntime, FailureText) {
  std::exception_ptr e;
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    e = std::current_exception();
  }
  EXPECT_EQ(blockingFailureText(e), "blocking task failed: boom");
}

TEST(Utf8, ValidationAndLossyDecoding) {
  // The number of U+FFFD marks matters: F4 90 80 80 lies beyond U+10FFFF and gives one for each of
  // its four bytes, but the cut-off E2 82 gives one for both.
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x8E\xA7", true, "\xF0\x9F\x8E\xA7"},
      {"\xFF", false, "\xEF\xBF\xBD"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"a\xE2\x82", false, "a\xEF\xBF\xBD"},                            // cut short: one U+FFFD
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(toUtf8Lossy(c.in), c.lossy) << c.in;
  }
}

TEST(WhiteSpace, TrimsAndSplitsAtUnicodeWhiteSpace) {
  // The tail holds U+00A0, U+2003 and U+3000, which are all trimmed, while the space between x and
  // y stays.
  EXPECT_EQ(trimWhiteSpace(" \t\r\n x y \xC2\xA0\xE2\x80\x83\xE3\x80\x80"), "x y");
  EXPECT_EQ(trimWhiteSpace("\xE2\x80\x8B"
                           "x"),
            "\xE2\x80\x8B"
            "x");  // U+200B is no white space
  EXPECT_EQ(trimWhiteSpace("  "), "");
  // U+2028 between two spaces is part of one separator, so no empty piece appears.
  EXPECT_EQ(splitWhiteSpace("  /S \xE2\x80\xA8 /norestart\t"),
            (std::vector<std::string>{"/S", "/norestart"}));
  EXPECT_TRUE(splitWhiteSpace(" \n ").empty());
}
