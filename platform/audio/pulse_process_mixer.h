#pragma once
// Process-loopback capture on the sound server: one record stream per sink input of a matching
// process (the target's tree, or everything but it), mixed every period into one packet queue.
// Sink inputs that appear later are followed; streams that end are dropped. The mixers of one
// connection share the stream of a sink input that more than one of them hears (MonitorStreams).
//
// The streams live on a connection without a loop thread (a pumped connection, which the mixers
// of all captured sources share on PulseAudio): the capture thread runs its loop when the
// period's mix is due, and the streams' data stays in the library until the mix takes it, so the
// capture thread wakes once a period. The list of sink inputs and their changes come from the
// shared connection.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/audio/pulse_process_monitors.h"
#include "platform/audio/pulse_process_source.h"
#include "platform/audio/pulse_streams.h"

namespace korvane::audio::pulse {

// Whether pid is root or one of its descendants (by the parent links in /proc).
bool inProcessTree(std::uint32_t pid, std::uint32_t root);

class ProcessMixer {
 public:
  // events: the shared connection (sink inputs and their changes); streams: the pumped
  // connection that carries the record streams and the period's timer; monitors: the record
  // streams on that connection, shared with the other mixers on it (null: this mixer's own).
  ProcessMixer(std::shared_ptr<Connection> events, std::shared_ptr<Connection> streams,
               std::shared_ptr<MonitorStreams> monitors, std::uint32_t pid, bool include,
               pa_sample_spec spec, std::uint32_t periodFrames, std::uint32_t bufferFrames);

  bool open();
  void close();

  // Client thread, under the client's mutex.
  void setRunning(bool on);
  void setNotify(std::function<void()> fn);
  PacketQueue& queue() { return queue_; }
  bool connectionLost() const { return lost_.load(std::memory_order_acquire); }
  const std::shared_ptr<Connection>& streams() const { return conn_; }
  // When the next period's mix is due (steady clock; the epoch while none is due); the thread
  // that runs the loop sleeps until then instead of waking for every message of the server.
  std::chrono::steady_clock::time_point nextMixDue() const;
  // Whether the thread that waits for the packets runs the loop and calls mixIfDue after each
  // turn (else the loop's timer mixes). Lock not held.
  void setPumpedMix(bool on);
  // Mixes when the period's mix is due. Lock not held, not in the loop's callbacks.
  void mixIfDue();

 private:
  // One sink input that this mixer hears. The stream goes (it disconnects when no other mixer
  // holds it) when the source is let go, outside the connection's lock.
  struct Source {
    Source(std::uint32_t channels, std::uint32_t period, std::size_t maxBurst, std::size_t capacity)
        : frames(channels, period, maxBurst, capacity) {}
    std::shared_ptr<MonitorStream> stream;
    ProcessSourceBuffer frames;
    MonitorFeed feed;
  };

  pa_usec_t tickUsec() const { return static_cast<pa_usec_t>(period_) * 1000000ull / spec_.rate; }
  // The most a stream is expected to deliver at once: PipeWire's pulse server sends a whole
  // quantum (up to 8192 frames at 48 kHz), and a mix that came late takes in several fragments.
  std::size_t maxBurst() const { return spec_.rate / 5; }
  std::size_t capacity() const { return static_cast<std::size_t>(period_) * 8 + 3 * maxBurst(); }

  bool matches(const SinkInputEntry& in) const;
  // Opens a stream on a sink input that matches (any thread; the stream lock not held).
  void consider(const SinkInputEntry& in);
  void restartTimer();

  static void onTimer(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* ud);
  // Takes what every stream has received and emits the frames due since the last mix: each
  // source adds what it has, once it has built up its margin (so that its fragments arriving
  // late, or a quantum that comes in one piece, do not cut holes; ProcessSourceBuffer).
  void tick();

  std::shared_ptr<Connection> events_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<MonitorStreams> monitors_;
  std::uint32_t pid_;
  bool include_;
  pa_sample_spec spec_;
  std::uint32_t period_;
  PacketQueue queue_;
  std::vector<float> mix_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<std::unique_ptr<Source>> ended_;  // dropped by the last mix, to disconnect
  std::set<std::uint32_t> watched_;
  std::set<pa_operation*> lookups_;  // shared loop only: sink-input queries in flight
  pa_time_event* timer_ = nullptr;
  std::atomic<std::int64_t> dueNs_{0};  // steady-clock time of the next mix
  std::atomic<bool> pumpedMix_{false};
  bool running_ = false;
  bool closing_ = false;
  std::uint64_t last_ = 0;
  double carry_ = 0;  // the fraction of a frame due beyond the last mix's
  std::function<void()> notify_;
  std::atomic<bool> lost_{false};
};

}  // namespace korvane::audio::pulse
