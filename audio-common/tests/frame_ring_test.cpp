/*
 * Exercises the ring on one thread for its limits, wrap-around and change of shape, then with a
 * writer and a reader running at once. Counts passed to the ring are in frames, while the vectors
 * hold interleaved samples, hence the factors of the channel count throughout. Short writes and
 * reads are normal results here, reported by the returned count.
 */
#include "audio-common/frame_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Frame i, channel c holds start + i + 0.5 c, so frames(3, 2, 10) is 10, 10.5, 11, 11.5, 12, 12.5.
// Swapped channels and shifted frames both show, and these small halves are exact in float, so the
// tests can compare with ==.
std::vector<float> frames(int count, int channels, float start) {
  std::vector<float> v(static_cast<std::size_t>(count * channels));
  for (int i = 0; i < count; ++i)
    for (int c = 0; c < channels; ++c)
      v[static_cast<std::size_t>(i * channels + c)] = start + i + 0.5f * c;
  return v;
}

TEST(FrameRing, NeverResetHasNoRoom) {
  korvane::audio::FrameRing ring;
  const float f[2] = {1, 2};
  float out[2];
  EXPECT_EQ(ring.room(), 0u);
  EXPECT_EQ(ring.fill(), 0u);
  EXPECT_EQ(ring.write(f, 1), 0u);
  EXPECT_EQ(ring.read(out, 1), 0u);
}

TEST(FrameRing, FullRingStoresNothingAndWrapsAfterARead) {
  korvane::audio::FrameRing ring;
  ring.reset(4, 2);
  auto a = frames(4, 2, 0);
  EXPECT_EQ(ring.write(a.data(), 4), 4u);
  EXPECT_EQ(ring.room(), 0u);
  auto b = frames(1, 2, 100);
  EXPECT_EQ(ring.write(b.data(), 1), 0u);  // a fifth frame does not fit

  std::vector<float> out(10, -1.0f);
  EXPECT_EQ(ring.read(out.data(), 3), 3u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6),
            std::vector<float>(a.begin(), a.begin() + 6));

  auto c = frames(5, 2, 10);
  // One old frame is left in slot 3 of the five, so the new ones go to slots 4, 0 and 1.
  EXPECT_EQ(ring.write(c.data(), 5), 3u);  // only the room of three frames, across the end
  EXPECT_EQ(ring.fill(), 4u);
  std::vector<float> all(8);
  // Ten frames are asked for but four are held, which is just what the eight floats can take.
  EXPECT_EQ(ring.read(all.data(), 10), 4u);
  std::vector<float> expect = {a[6], a[7], c[0], c[1], c[2], c[3], c[4], c[5]};
  EXPECT_EQ(all, expect);
  EXPECT_EQ(ring.fill(), 0u);
  EXPECT_EQ(ring.read(all.data(), 1), 0u);
}

// A reader that copies the frames on takes them where they lie: oldest first, in two pieces when
// they cross the end of the buffer, and only as many as asked for.
TEST(FrameRing, ReadWithHandsThePiecesWhereTheyLie) {
  korvane::audio::FrameRing ring;
  ring.reset(4, 2);
  auto a = frames(3, 2, 0), b = frames(3, 2, 10);
  ring.write(a.data(), 3);
  std::vector<float> out(4);
  ring.read(out.data(), 2);
  ring.write(b.data(), 3);  // slots 3, 4 and 0
  struct Piece {
    const float* at;
    std::size_t frames;
  };
  std::vector<Piece> pieces;
  std::vector<float> seen;
  // n counts frames, so a piece spans 2 * n floats.
  auto take = [&](const float* at, std::size_t n) {
    pieces.push_back({at, n});
    seen.insert(seen.end(), at, at + 2 * n);
  };
  EXPECT_EQ(ring.readWith(1, take), 1u);
  ASSERT_EQ(pieces.size(), 1u);
  // The oldest unread frame is in slot 2, which starts at float 2 * 2 = 4.
  EXPECT_EQ(pieces[0].at, ring.buffer.data() + 4);
  // Three frames are left: slots 3 and 4 form one piece from float 6 on, and slot 0 the second.
  EXPECT_EQ(ring.readWith(10, take), 3u);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1].at, ring.buffer.data() + 6);
  EXPECT_EQ(pieces[1].frames, 2u);
  EXPECT_EQ(pieces[2].at, ring.buffer.data());
  EXPECT_EQ(pieces[2].frames, 1u);
  const std::vector<float> expect = {a[4], a[5], b[0], b[1], b[2], b[3], b[4], b[5]};
  EXPECT_EQ(seen, expect);
  EXPECT_EQ(ring.fill(), 0u);
  EXPECT_EQ(ring.room(), 4u);
  // On an empty ring the callback is not called at all, not even with a count of 0.
  EXPECT_EQ(ring.readWith(1, take), 0u);
  EXPECT_EQ(pieces.size(), 3u);
}

TEST(FrameRing, ResetEmptiesAndChangesShape) {
  korvane::audio::FrameRing ring;
  ring.reset(8, 2);
  auto a = frames(5, 2, 0);
  ring.write(a.data(), 5);
  ring.reset(3, 6);
  EXPECT_EQ(ring.fill(), 0u);
  EXPECT_EQ(ring.room(), 3u);
  // Three usable frames take four slots of six samples; the spare slot lets a full ring be told
  // from an empty one.
  EXPECT_EQ(ring.buffer.size(), 4u * 6u);
}

// One writer and one reader on their own threads: every frame arrives once, in order, intact.
TEST(FrameRing, ConcurrentWriterAndReaderKeepTheSequence) {
  korvane::audio::FrameRing ring;
  ring.reset(37, 2);
  // Below 2^24, so each frame number is exact as a float.
  constexpr int total = 200000;
  std::thread writer([&] {
    int next = 0;
    std::vector<float> chunk;
    while (next < total) {
      // Chunks of 1 to 13 frames, against reads of 1 to 17, make the wrap fall at varying places;
      // the min ends the run exactly at total.
      const int n = std::min(1 + next % 13, total - next);
      chunk.resize(static_cast<std::size_t>(2 * n));
      for (int i = 0; i < n; ++i) {
        chunk[static_cast<std::size_t>(2 * i)] = static_cast<float>(next + i);
        chunk[static_cast<std::size_t>(2 * i + 1)] = -static_cast<float>(next + i);
      }
      // Only the stored frames count: if 5 of 9 fit, the next chunk starts again at the sixth.
      next += static_cast<int>(ring.write(chunk.data(), static_cast<std::size_t>(n)));
      if (ring.room() == 0) std::this_thread::yield();
    }
  });
  int expected = 0;
  bool intact = true;
  std::vector<float> out(2 * 17);
  while (expected < total) {
    const std::size_t got = ring.read(out.data(), 1 + static_cast<std::size_t>(expected % 17));
    for (std::size_t i = 0; i < got; ++i) {
      // The second channel carries the negated number, so a frame mixed from two writes is noticed
      // as well as one out of order.
      if (out[2 * i] != static_cast<float>(expected) ||
          out[2 * i + 1] != -static_cast<float>(expected))
        intact = false;
      ++expected;
    }
    if (got == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_TRUE(intact);
  // Read after the join, when the writer can no longer change the fill.
  EXPECT_EQ(ring.fill(), 0u);
}

}  // namespace
