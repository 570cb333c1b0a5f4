#pragma once
// The record streams of the process capture on one connection: one stream per sink input, however
// many mixers hear it. A program that two sources capture (a chat program, which the desktop
// source hears as well) is recorded once: the server sends each piece of its sound as a message
// of its own, and every piece costs a peek, a drop and a release, once per stream. The stream
// hands what it drains to each mixer's source that takes it (its feed).
//
// Everything here runs with the connection's lock held (or in its loop's callbacks); a stream is
// disconnected when the last source that holds it lets it go, outside the lock.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/audio/pulse_process_source.h"
#include "platform/audio/pulse_streams.h"

namespace korvane::audio::pulse {

// What one source takes of a shared stream: the frames while its mixer runs, and the count of
// the frames delivered since its mixer's last mix.
struct MonitorFeed {
  ProcessSourceBuffer* frames = nullptr;
  const bool* running = nullptr;
  std::uint64_t received = 0;
};

class MonitorStream {
 public:
  MonitorStream() = default;
  MonitorStream(const MonitorStream&) = delete;
  MonitorStream& operator=(const MonitorStream&) = delete;

  // The stream once it is open; null when it could not be opened (the stream then counts as
  // ended). Until then the feeds receive nothing.
  void attach(std::unique_ptr<CaptureStream> stream);
  void addFeed(MonitorFeed* feed);
  void removeFeed(MonitorFeed* feed);
  // Hands everything the server has sent to every feed (the frames to those whose mixer runs).
  void drain();
  // The sink input ended, the stream failed or could not be opened.
  bool ended() const { return ended_; }
  // Called by the stream's end handler, in the loop's callbacks.
  void markEnded() { ended_ = true; }

 private:
  std::unique_ptr<CaptureStream> stream_;
  std::vector<MonitorFeed*> feeds_;
  bool ended_ = false;
};

// The streams of one connection by sink input and format.
class MonitorStreams {
 public:
  // The stream of a sink input in this format that is open or being opened, or null. The
  // caller lets the result go only after it has let the lock go (it may be the last holder).
  std::shared_ptr<MonitorStream> find(std::uint32_t sinkInput, const pa_sample_spec& spec,
                                      std::uint32_t periodFrames);
  // A new entry for a sink input in this format, whose stream the caller opens and attaches.
  std::shared_ptr<MonitorStream> add(std::uint32_t sinkInput, const pa_sample_spec& spec,
                                     std::uint32_t periodFrames);

 private:
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  static Key keyOf(std::uint32_t sinkInput, const pa_sample_spec& spec, std::uint32_t period) {
    return {sinkInput, spec.rate, spec.channels, period};
  }
  std::map<Key, std::weak_ptr<MonitorStream>> open_;
};

}  // namespace korvane::audio::pulse
