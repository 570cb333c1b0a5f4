/*
 * Checks the text commands that steer a running mix, at two levels. Tables feed single lines to
 * applyControlLine and compare its result and the gains or flags it leaves, with fresh state for
 * each row. The other tests run stdinControlThread on a pipe and join it, which also proves that
 * the reader ends: at the end of input, after quit, or when stop is set by someone else.
 */
#include "razoverez/control_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <thread>

namespace korvane::razoverez {
namespace {

// The order of the two calls gives the indexes that "gain 0" and "gain 1" address.
struct Two {
  TapFlags flags;
  SourceList sources;
  Two() {
    addSource(sources, "game", 10, true);
    addSource(sources, "chat", 20, true);
  }
};

TEST(ControlLines, TheTable) {
  // A value no row produces, so a gain that was wrongly written shows up.
  const float unchanged = 0.75f;
  struct Row {
    const char* line;
    bool matched;
    float gain0, gain1;  // the sources' gains afterwards (both start at 0.75)
  };
  // The gain is 10^(dB/20): -6 gives 0.501 and 6 gives 1.995. At -60 it becomes exactly 0, while
  // -59.9 still gives 0.00101. Text after the number is ignored, as is a byte order mark in front,
  // but a leading blank, another case or an index without a source makes the line unmatched. 900
  // dB would be 10^45, and a float ends near 3.4 * 10^38.
  const Row gains[] = {
      {"gain 0 -6", true, 0.501187f, unchanged},
      {"gain 1 -60", true, unchanged, 0.0f},
      {"gain 1 -59.9", true, unchanged, 0.00101158f},
      {"gain 0 6", true, 1.99526f, unchanged},
      {"gain 0 -6dB", true, 0.501187f, unchanged},
      {"gain0 -6", true, 0.501187f, unchanged},
      {"gain 0 -6\r  \r", true, 0.501187f, unchanged},
      {"\xEF\xBB\xBFgain 0 -6", true, 0.501187f, unchanged},
      {"gain 2 0", false, unchanged, unchanged},
      {"gain -1 0", false, unchanged, unchanged},
      {"gain 0", false, unchanged, unchanged},
      {"GAIN 0 0", false, unchanged, unchanged},
      {" gain 0 0", false, unchanged, unchanged},
      {"gain 0 nan", false, unchanged, unchanged},
      {"gain 0 inf", false, unchanged, unchanged},
      {"gain 0 900", false, unchanged, unchanged},  // beyond a float
      {"gain 99999999999 0", false, unchanged, unchanged},
  };
  for (const Row& r : gains) {
    Two t;
    for (auto& s : t.sources) s->gain.store(unchanged);
    EXPECT_EQ(applyControlLine(r.line, t.sources, t.flags), r.matched) << r.line;
    EXPECT_NEAR(t.sources[0]->gain.load(), r.gain0, 1e-5f) << r.line;
    EXPECT_NEAR(t.sources[1]->gain.load(), r.gain1, 1e-7f) << r.line;
  }

  struct FlagRow {
    const char* line;
    bool matched;
    int cueLift;
    bool shield, paused, stop;
  };
  // cuelift is clamped to 0..100, but a number too large for an int is refused instead of clamped.
  // For the switches any number other than 0 tried here means on. quit has to be the whole line:
  // trailing CRs and blanks are dropped, a tab is not.
  const FlagRow flags[] = {
      {"cuelift 150", true, 100, true, false, false},
      {"cuelift -5", true, 0, true, false, false},
      {"cuelift 40 extra", true, 40, true, false, false},
      {"cuelift 99999999999", false, 7, true, false, false},
      {"peakshield 0", true, 7, false, false, false},
      {"peakshield 7", true, 7, true, false, false},
      {"pause 1", true, 7, true, true, false},
      {"\xEF\xBB\xBFpause 1", true, 7, true, true, false},
      {"pause", false, 7, true, false, false},
      {"pause on", false, 7, true, false, false},
      {"quit", true, 7, true, false, true},
      {"quit\r  ", true, 7, true, false, true},
      {" quit", false, 7, true, false, false},
      {"Quit", false, 7, true, false, false},
      {"quit now", false, 7, true, false, false},
      {"quit\t", false, 7, true, false, false},
      {"", false, 7, true, false, false},
  };
  for (const FlagRow& r : flags) {
    Two t;
    // 7 lies inside the range but is no row's result, so it shows that a line left the cue lift
    // alone.
    t.flags.cueLift.store(7);
    EXPECT_EQ(applyControlLine(r.line, t.sources, t.flags), r.matched) << r.line;
    EXPECT_EQ(t.flags.cueLift.load(), r.cueLift) << r.line;
    EXPECT_EQ(t.flags.peakShield.load(), r.shield) << r.line;
    EXPECT_EQ(t.flags.paused.load(), r.paused) << r.line;
    EXPECT_EQ(t.flags.stop.load(), r.stop) << r.line;
  }
  // The table starts unpaused and so cannot show a resume; that takes two lines on the same flags.
  Two t;
  applyControlLine("pause 1", t.sources, t.flags);
  applyControlLine("pause 0", t.sources, t.flags);
  EXPECT_FALSE(t.flags.paused.load());
}

TEST(ControlLines, ReaderTakesLinesUntilTheEndOfInputOrQuit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto shared = std::make_shared<TapShared>();
  addSource(shared->sources, "game", 10, true);
  std::thread reader(stdinControlThread, shared, fds[0]);
  const std::string lines = "cuelift 40\r\nbogus\ngain 0 -6\npause 1";  // last line without LF
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fds[1]);
  // Returns only because the write end is closed above; otherwise the reader would go on waiting
  // for more input.
  reader.join();  // the end of input ends the reader ...
  EXPECT_EQ(shared->flags.cueLift.load(), 40);
  EXPECT_NEAR(shared->sources[0]->gain.load(), 0.501187f, 1e-5f);
  EXPECT_TRUE(shared->flags.paused.load());
  EXPECT_FALSE(shared->flags.stop.load());  // ... and nothing else
  ::close(fds[0]);

  ASSERT_EQ(::pipe(fds), 0);
  // The second reader works on the same state, so the cue lift is still 40 from the first half; a
  // reader that went on past quit would make it 90.
  std::thread quitter(stdinControlThread, shared, fds[0]);
  const std::string quit = "quit\ncuelift 90\n";
  ASSERT_EQ(::write(fds[1], quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
  quitter.join();  // ends after quit, with the input still open
  EXPECT_TRUE(shared->flags.stop.load());
  EXPECT_EQ(shared->flags.cueLift.load(), 40);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ControlLines, ALineOverTheBoundIsDroppedWithOneMessageAndTheNextLineIsRead) {
  struct Row {
    std::string first;  // the line before "cuelift 40"
    bool dropped;
  };
  // A line at the bound is taken (its trailing blanks are removed as usual); one byte more, or
  // a line of 32 MB in 4 KB pieces, is dropped.
  std::string atBound = "pause 1";
  atBound.resize(kMaxControlLine, ' ');
  std::string overBound = atBound + " ";
  std::string huge(32u << 20, 'x');
  // Starting the huge line with a valid command means that a reader which cut it short instead of
  // dropping it would set paused and fail the test.
  huge.replace(0, 7, "pause 1");
  for (const Row& r : {Row{atBound, false}, Row{overBound, true}, Row{huge, true}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto shared = std::make_shared<TapShared>();
    // Capturing starts before the reader does and ends after the join, so its message cannot be
    // missed.
    testing::internal::CaptureStderr();
    std::thread reader(stdinControlThread, shared, fds[0]);
    const std::string text = r.first + "\ncuelift 40\n";
    std::size_t written = 0;
    // A pipe holds far less than 32 MB, so the writes block until the reader drains it; the thread
    // has to be running before this loop.
    while (written < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + written, text.size() - written);
      ASSERT_GT(n, 0);
      written += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    reader.join();
    const std::string err = testing::internal::GetCapturedStderr();
    ::close(fds[0]);
    EXPECT_EQ(shared->flags.paused.load(), !r.dropped) << r.first.size();
    EXPECT_EQ(shared->flags.cueLift.load(), 40) << r.first.size();
    EXPECT_EQ(err, r.dropped ? "control line longer than 4096 bytes dropped\n" : "")
        << r.first.size();
  }
}

TEST(ControlLines, ReaderEndsWhenStopIsSetElsewhere) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto shared = std::make_shared<TapShared>();
  std::thread reader(stdinControlThread, shared, fds[0]);
  shared->flags.stop.store(true);
  // Nothing was written and the write end is still open, so the reader has to notice the flag
  // without any input to wake it.
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace korvane::razoverez
