/*
 * Moves interleaved frames from one writing thread to one reading thread through a circular
 * buffer, with positions counted in frames and wrapped at slots. write copies in and then
 * publishes writePos; read hands readWith a callback that copies each piece out, and readWith then
 * publishes readPos. Until reset has given the ring its slots, write, read, fill and room answer
 * 0.
 */
#include "audio-common/frame_ring.h"

#include <algorithm>
#include <cstring>

namespace korvane::audio {

void FrameRing::reset(std::size_t capacity, int channelCount) {
  channels = channelCount > 0 ? channelCount : 0;
  slots = static_cast<std::uint64_t>(capacity) + 1;
  buffer.assign(static_cast<std::size_t>(slots) * static_cast<std::size_t>(channels), 0.0f);
  readPos.store(0, std::memory_order_relaxed);
  writePos.store(0, std::memory_order_release);
}

std::size_t FrameRing::fill() const {
  if (slots == 0) return 0;
  const std::uint64_t w = writePos.load(std::memory_order_acquire);
  const std::uint64_t r = readPos.load(std::memory_order_acquire);
  // Adding slots first keeps the unsigned difference from wrapping below zero: with 5 slots, w = 1
  // and r = 4 give (1 + 5 - 4) % 5 = 2.
  return static_cast<std::size_t>((w + slots - r) % slots);
}

std::size_t FrameRing::room() const {
  if (slots == 0 || channels == 0) return 0;
  return static_cast<std::size_t>(slots - 1) - fill();
}

std::size_t FrameRing::write(const float* frames, std::size_t count) {
  if (slots == 0 || channels == 0 || count == 0) return 0;
  const std::uint64_t w = writePos.load(std::memory_order_relaxed);
  const std::uint64_t r = readPos.load(std::memory_order_acquire);
  const std::uint64_t fillNow = (w + slots - r) % slots;
  const std::size_t roomNow = static_cast<std::size_t>(slots - 1 - fillNow);
  const std::size_t stored = std::min(count, roomNow);
  if (stored == 0) return 0;
  const std::size_t ch = static_cast<std::size_t>(channels);
  // Frames that fit before the buffer's end; the remainder continues at its start.
  const std::size_t first = std::min(stored, static_cast<std::size_t>(slots - w));
  std::memcpy(buffer.data() + w * ch, frames, first * ch * sizeof(float));
  if (stored > first)
    std::memcpy(buffer.data(), frames + first * ch, (stored - first) * ch * sizeof(float));
  writePos.store((w + stored) % slots, std::memory_order_release);
  return stored;
}

std::size_t FrameRing::read(float* out, std::size_t wanted) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  std::size_t copied = 0;
  return readWith(wanted, [&](const float* piece, std::size_t frames) {
    std::memcpy(out + copied * ch, piece, frames * ch * sizeof(float));
    copied += frames;
  });
}

}  // namespace korvane::audio
