#pragma once
// Process-loopback capture on the sound server: one record stream per sink input of a matching
// process (the target's tree, or everything but it), mixed on the main loop's timer into one
// packet queue. Sink inputs that appear later are followed; streams that end are dropped.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/audio/pulse_streams.h"

namespace korvane::audio::pulse {

// Whether pid is root or one of its descendants (by the parent links in /proc).
bool inProcessTree(std::uint32_t pid, std::uint32_t root);

// Mixes one record stream per matching sink input into one packet queue. All of it runs on the
// main loop's thread, except open() and close(), which take the lock.
class ProcessMixer {
 public:
  ProcessMixer(std::shared_ptr<Connection> conn, std::uint32_t pid, bool include,
               pa_sample_spec spec, std::uint32_t periodFrames, std::uint32_t bufferFrames)
      : conn_(std::move(conn)), pid_(pid), include_(include), spec_(spec), period_(periodFrames) {
    queue_.init(static_cast<std::uint32_t>(pa_frame_size(&spec_)), period_,
                std::max<std::uint32_t>(bufferFrames, spec_.rate / 5) / period_ + 4);
    mix_.assign(static_cast<std::size_t>(period_) * 4 * spec_.channels, 0.0f);
  }

  bool open();

  void close();

  // Client thread, under the client's mutex.
  void setRunning(bool on);
  void setNotify(std::function<void()> fn);
  PacketQueue& queue() { return queue_; }
  bool connectionLost() const { return lost_.load(std::memory_order_acquire); }

 private:
  struct Source {
    std::unique_ptr<CaptureStream> stream;
    std::vector<float> fifo;
    std::size_t fill = 0;  // frames
    bool primed = false;
    bool ended = false;
  };

  pa_usec_t tickUsec() const { return static_cast<pa_usec_t>(period_) * 1000000ull / spec_.rate; }
  std::size_t capacity() const { return static_cast<std::size_t>(period_) * 8; }

  bool matches(const SinkInputEntry& in) const;

  // Loop thread (or lock held): open a stream on a sink input that matches.
  void consider(const SinkInputEntry& in);

  void append(Source& s, const void* data, std::uint32_t frames);

  static void onTimer(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* ud);

  // Emits the frames due since the last tick: each source adds what it has, once it has built
  // up a margin of one period (so that its fragments arriving late do not cut holes).
  void tick();

  std::shared_ptr<Connection> conn_;
  std::uint32_t pid_;
  bool include_;
  pa_sample_spec spec_;
  std::uint32_t period_;
  PacketQueue queue_;
  std::vector<float> mix_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::set<std::uint32_t> watched_;
  pa_time_event* timer_ = nullptr;
  bool running_ = false;
  bool closing_ = false;
  std::uint64_t last_ = 0, carry_ = 0;
  std::function<void()> notify_;
  std::atomic<bool> lost_{false};
};

}  // namespace korvane::audio::pulse
