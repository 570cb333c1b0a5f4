#pragma once
// Single-producer single-consumer ring of interleaved float frames.
//
// One slot always stays free so that a full ring and an empty ring differ. The writer owns
// writePos and the reader owns readPos; each publishes its position with release order after
// copying, and reads the other side's position with acquire order. Neither side ever blocks,
// allocates or takes a lock; a write stores what fits and drops the rest.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::audio {

struct FrameRing {
  std::vector<float> buffer;  // slots x channels samples
  std::uint64_t slots = 0;    // capacity + 1
  int channels = 0;           // samples per frame
  std::atomic<std::uint64_t> readPos{0};
  std::atomic<std::uint64_t> writePos{0};

  // Sizes the ring for capacity frames of the given channel count and empties it. Storage that
  // is already large enough is reused. Only while neither side runs.
  void reset(std::size_t capacity, int channelCount);

  // Stores min(count, room) frames and answers how many were stored.
  std::size_t write(const float* frames, std::size_t count);

  // Takes min(wanted, fill) frames into out and answers how many were taken.
  std::size_t read(float* out, std::size_t wanted);

  // Takes min(wanted, fill) frames as read copies them, but hands them to take(frames, count)
  // where they lie in the ring instead (in one or two pieces, oldest first) and answers how
  // many. For a reader that copies them on anyway: one copy instead of two.
  template <typename Take>
  std::size_t readWith(std::size_t wanted, Take&& take);

  // Frames that can be read now (valid on either side; a lower bound for the reader's view of
  // what the writer is adding and an upper bound for the writer's view of what is taken).
  std::size_t fill() const;
  // Frames that can be written now.
  std::size_t room() const;
};

template <typename Take>
std::size_t FrameRing::readWith(std::size_t wanted, Take&& take) {
  if (slots == 0 || channels == 0 || wanted == 0) return 0;
  const std::uint64_t r = readPos.load(std::memory_order_relaxed);
  const std::uint64_t w = writePos.load(std::memory_order_acquire);
  const auto fillNow = static_cast<std::size_t>((w + slots - r) % slots);
  const std::size_t taken = wanted < fillNow ? wanted : fillNow;
  if (taken == 0) return 0;
  const auto ch = static_cast<std::size_t>(channels);
  const auto toEnd = static_cast<std::size_t>(slots - r);
  const std::size_t first = taken < toEnd ? taken : toEnd;
  take(static_cast<const float*>(buffer.data() + r * ch), first);
  if (taken > first) take(static_cast<const float*>(buffer.data()), taken - first);
  readPos.store((r + taken) % slots, std::memory_order_release);
  return taken;
}

}  // namespace korvane::audio
