/*
 * Lets mixers on one connection share a record stream. A mixer calls find, then add if that gave
 * null, under one hold of the lock, registers its feed, and attaches the opened stream later. The
 * map keeps weak references, so the mixers' sources alone keep a stream alive.
 */
#include "platform/audio/pulse_process_monitors.h"

#include <algorithm>

namespace korvane::audio::pulse {

void MonitorStream::attach(std::unique_ptr<CaptureStream> stream) {
  // An end marked before this call stays marked, since the flag is never cleared.
  if (!stream) ended_ = true;
  stream_ = std::move(stream);
}

void MonitorStream::addFeed(MonitorFeed* feed) { feeds_.push_back(feed); }

// Feeds are raw pointers into the mixers' sources, so this must run before a source is destroyed.
void MonitorStream::removeFeed(MonitorFeed* feed) { std::erase(feeds_, feed); }

void MonitorStream::drain() {
  if (!stream_) return;
  const std::uint64_t got = stream_->drain([this](const void* data, std::uint32_t n) {
    for (MonitorFeed* feed : feeds_)
      if (*feed->running) feed->frames->append(static_cast<const float*>(data), n);
  });
  // Adds up because any sharing mixer may drain: 480 then 240 frames leave 720 for a feed not yet
  // mixed.
  for (MonitorFeed* feed : feeds_) feed->received += got;
}

std::shared_ptr<MonitorStream> MonitorStreams::find(std::uint32_t sinkInput,
                                                    const pa_sample_spec& spec,
                                                    std::uint32_t periodFrames) {
  const auto it = open_.find(keyOf(sinkInput, spec, periodFrames));
  if (it == open_.end()) return nullptr;
  std::shared_ptr<MonitorStream> held = it->second.lock();
  // An ended stream is not taken again: a mixer that comes later opens a stream of its own.
  if (!held || held->ended()) return nullptr;
  return held;
}

std::shared_ptr<MonitorStream> MonitorStreams::add(std::uint32_t sinkInput,
                                                   const pa_sample_spec& spec,
                                                   std::uint32_t periodFrames) {
  std::erase_if(open_, [](const auto& entry) { return entry.second.expired(); });
  auto stream = std::make_shared<MonitorStream>();
  // Assignment replaces an ended stream's entry; its remaining holders keep the old object.
  open_[keyOf(sinkInput, spec, periodFrames)] = stream;
  return stream;
}

}  // namespace korvane::audio::pulse
