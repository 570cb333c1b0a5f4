#pragma once
// Native PipeWire streams for the audio clients of the pipewire back end: a connection to the
// PipeWire daemon (a thread loop for the control messages, and the context's data loop, whose
// callbacks are the streams' process callbacks, once per graph cycle; see pipewire_data_loop.h
// for the thread that runs it), and record and playback streams shaped for packet-based capture
// and padding-based render.
//
// The process callbacks run at the graph's quantum, whatever it is and however often it
// changes: a capture cycle becomes one packet of that cycle's frames; a playback cycle takes the
// frames that the graph asks for from a ring that the client's audio thread fills. Neither
// callback takes a lock or allocates; both signal the client's event.
//
// A playback stream opened while a capture stream of the same connection lives is a route's
// render side: both share one driver (node.group), and the playback runs in trigger mode, in the
// cycle whose capture the client has just processed and written, with that capture's quantum
// (the loopback's shape: no extra quantum between the capture and the device).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/event.h"
#include "platform/audio/pipewire_data_loop.h"
#include "platform/audio/pulse_streams.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_loop;
struct spa_source;
struct spa_hook;

namespace korvane::audio::pipewire {

class Stream;

// One connection to the PipeWire daemon (the one PIPEWIRE_REMOTE names, else the user's).
class Connection {
 public:
  // Null with the error set when no PipeWire daemon answers.
  static std::shared_ptr<Connection> open(std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The thread loop's lock (a thread that runs the data loop lets go of it first); wait (lock
  // held) returns after a signal or at the deadline.
  void lock() const;
  void unlock() const;
  void signal();
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  pw_core* core() const { return core_; }
  pw_context* context() const { return context_; }
  // The data loop, whose callbacks are the process callbacks (see pipewire_data_loop.h).
  pw_loop* dataLoop() const;
  // The calling thread runs the data loop until the deadline or its first callbacks; the
  // triggers it armed since its last wait run first.
  void runDataLoop(std::chrono::steady_clock::time_point deadline);
  void wakeDataLoop() { dataLoop_->wake(); }
  // Runs fn(data) where the data loop's callbacks run, and returns once it ran.
  void runInDataLoop(int (*fn)(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*),
                     void* data) {
    dataLoop_->runInLoop(fn, data);
  }
  // The calling thread lets go of the data loop, if it took it; the triggers it armed are left
  // to the loop.
  void releaseDataLoop() const;
  // A trigger armed by the thread that has taken the data loop waits for that thread's next wait
  // (no signal through the loop); false elsewhere.
  bool deferTrigger(Stream* s);
  // A stream that goes away: its deferred trigger is dropped (the calling thread's) or has run
  // (another thread's, which runs them before it next waits for the loop).
  void forgetTrigger(Stream* s);
  // One thread at a time waits on a route's capture event running the data loop: true for the
  // first to claim it, until it gives up its claim.
  bool claimLoopRunner() {
    bool free = false;
    return loopRunner_.compare_exchange_strong(free, true, std::memory_order_acq_rel);
  }
  void unclaimLoopRunner() { loopRunner_.store(false, std::memory_order_release); }
  // Started render sides of routes.
  int routes() const;

  // The render sides of routes (started playback streams in trigger mode; at most 8), which
  // hear of each capture cycle and of each capture the client has taken.
  bool addCycleListener(Stream* s);
  void removeCycleListener(Stream* s);
  // A capture cycle that began at the monotonic time ns has queued its packets, frames of them
  // at rate (data thread).
  void cycleRan(std::uint32_t frames, std::uint32_t rate, std::int64_t ns);
  // The client has taken every queued capture packet (its thread): the render sides' events are
  // signalled, so that they write what the capture became in the same cycle.
  void captureTaken();
  // Returns once the thread that runs the data loop has finished what it was running (at once
  // on that thread).
  void syncDataThread();
  // Capture streams open on the connection.
  int captures() const { return captures_.load(std::memory_order_acquire); }
  // False once the daemon has gone away.
  bool connected() const { return !failed_.load(std::memory_order_acquire); }

 private:
  Connection() = default;
  static void onCoreError(void* self, std::uint32_t id, int seq, int res, const char* message);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::unique_ptr<spa_hook> coreListener_;
  std::atomic<bool> failed_{false};
  std::unique_ptr<DataLoop> dataLoop_;
  std::atomic<bool> loopRunner_{false};
  // The deferred triggers: only the thread that has taken the data loop touches them.
  mutable std::array<Stream*, 8> deferred_{};
  mutable std::size_t deferredCount_ = 0;
  std::array<std::atomic<Stream*>, 8> cycleListeners_{};
  std::atomic<int> captures_{0};
  std::string group_;  // node.group of the connection's routes
  friend class Stream;
};

// What a stream carries and where it goes.
struct StreamSetup {
  bool capture = false;
  std::string target;        // the node's name (a sink's or a source's); empty: the default
  bool captureSink = false;  // capture: record what the target sink plays (its monitor)
  std::uint32_t format = 0;  // the sample format (enum spa_audio_format)
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t channelMask = 0;  // speaker mask of the channels; 0: the default order
  std::uint32_t frameBytes = 0;
  // The latency the stream asks of the graph (node.latency), in frames at rate: the graph runs
  // at the smallest quantum its streams ask for.
  std::uint32_t latencyFrames = 0;
  std::uint32_t queueFrames = 0;  // capture: the packet queue; render: the ring
  std::string name;               // the stream's media name
};

// The PipeWire sample format (enum spa_audio_format) of a wave format that a stream can carry,
// 0 for none.
std::uint32_t sampleFormatOf(const WAVEFORMATEX& f);

// A record or playback stream, inactive until start.
class Stream {
 public:
  // Connects the stream and waits until the graph has agreed its format (or refused the
  // stream): null with the error set.
  static std::unique_ptr<Stream> open(std::shared_ptr<Connection> conn, const StreamSetup& setup,
                                      std::string* error);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool start();
  bool stop();
  const std::shared_ptr<Connection>& connection() const { return conn_; }
  // The stream failed, was removed, or the daemon went away.
  bool lost() const;
  // The event signalled after each cycle and when the stream ends (null: none). The caller may
  // close its event once this has been called with null.
  void setNotify(HANDLE event);
  // Signals that event (any thread).
  void notify();
  // Render side of a route: a capture cycle of that many frames at rate, begun at the monotonic
  // time ns, has run (data thread).
  void cycleBegun(std::uint32_t frames, std::uint32_t rate, std::int64_t ns);
  // Capture: the client has released a packet.
  void packetTaken();
  // Render side of a route: the client has taken the cycle's capture (its thread).
  void captureTaken();

  // Capture: the packets, one per graph cycle.
  pulse::PacketQueue& queue() { return queue_; }

  // Render. The graph takes a whole quantum at each cycle: padding counts what is queued beyond
  // the next cycle's quantum, plus one period (latencyFrames), so that a caller that keeps
  // padding at a period and a quarter keeps the next quantum and a quarter period queued, at any
  // quantum. Until it has done so, each write signals the event again.
  std::uint32_t padding() const;
  std::uint32_t ringFrames() const { return ringFrames_; }
  // Client thread: queue frames (data null: silence). False when they do not fit.
  bool write(const void* data, std::uint32_t frames);
  // The position in the written frames that the device presents at the monotonic time qpc
  // (100 ns): extrapolated from the latest cycle, less the graph's delay to the device, never
  // more than were written. Silence the graph played for a short ring is not counted, and frames
  // let go are, so that what was written after the position is what the device has yet to
  // present, across stalls and quantum changes. False before the first cycle.
  bool position(std::uint64_t* frames, std::uint64_t* qpc) const;
  // Frames of the latest cycle (the graph's quantum at the stream's rate).
  std::uint32_t cycleFrames() const { return cycleFrames_.load(std::memory_order_relaxed); }
  // Cycles in which the ring could not give all the graph asked for, while playing. With
  // KORVANE_AUDIO_STATS naming a file, a closing playback stream appends them ("playback
  // underflows N"), for benchmarks.
  std::uint64_t shortCycles() const { return shortCycles_.load(std::memory_order_relaxed); }
  // The graph's delay from the stream to the device (render) or from the device (capture), in
  // frames, as of the latest cycle.
  std::uint32_t delayFrames() const { return delayFrames_.load(std::memory_order_relaxed); }

 private:
  Stream() = default;
  static void onProcess(void* self);
  static void onStateChanged(void* self, int old, int state, const char* error);
  void processCapture();
  void processRender();
  bool setActive(bool active);
  // The frames the next cycle takes.
  std::uint32_t nextQuantum() const;
  static void onTrigger(void* self, int fd, std::uint32_t mask);
  void armTrigger();
  // Signals the trigger through the data loop.
  void signalTrigger();
  friend class Connection;
  // Plays the cycle now (on the thread that runs the data loop).
  void triggerHere();
  std::uint32_t ringFill() const;

  std::shared_ptr<Connection> conn_;
  StreamSetup setup_;
  pw_stream* stream_ = nullptr;
  std::unique_ptr<spa_hook> listener_;
  std::atomic<HANDLE> event_{nullptr};
  std::atomic<bool> failed_{false};
  std::atomic<bool> playing_{false};
  int state_ = 0;  // enum pw_stream_state, under the loop's lock

  pulse::PacketQueue queue_;

  // The render side of a route runs only when told (a trigger), once per cycle: when a write
  // leaves the cycle's quantum in the ring, through an eventfd that the data loop watches (or,
  // written by the thread that runs the data loop, as that thread goes back to its wait). A
  // trigger runs the stream's converter, so it is let through only while the graph runs the
  // stream: from the state the server gives it once it has set the stream up, until it takes
  // that back or the client stops it (a trigger before then ran the converter while the server
  // was still setting it up, and crashed the process).
  bool trigger_ = false;
  std::atomic<bool> streaming_{false};  // the stream's state is streaming (loop thread)
  std::atomic<bool> started_{false};    // between start and stop (client thread)
  bool counted_ = false;                // a capture stream counted by the connection
  int triggerFd_ = -1;
  spa_source* triggerSource_ = nullptr;
  std::atomic<bool> triggered_{false};
  std::atomic<std::uint64_t> lateFrames_{0};     // frames a cycle old, to let go at the next play
  std::atomic<std::uint32_t> nextCycle_{0};      // the quantum of the capture's latest cycle
  std::atomic<std::int64_t> captureCycleNs_{0};  // and its monotonic time

  // The render ring (frames): written by the client thread, read by the data thread.
  std::vector<std::uint8_t> ring_;
  std::uint32_t ringFrames_ = 0;
  std::atomic<std::uint64_t> written_{0}, read_{0};
  std::atomic<std::uint32_t> cycleFrames_{0};
  std::atomic<std::uint64_t> cycles_{0};  // cycles run
  std::atomic<std::uint64_t> shortCycles_{0};
  std::atomic<std::uint32_t> delayFrames_{0};

  // The latest cycle, under a sequence counter: the ring position it read from, the ring frames
  // it played (have), what it gave the graph (want: have, then silence), the ring frames let go
  // after them (skip), the graph's delay to the device (frames) and the cycle's monotonic time
  // (ns).
  std::atomic<std::uint32_t> timeSeq_{0};
  struct CycleTime {
    std::atomic<std::uint64_t> read{0}, skip{0};
    std::atomic<std::uint32_t> have{0}, want{0}, delay{0};
    std::atomic<std::int64_t> ns{0};
    std::atomic<bool> valid{false};
  } cycle_;
};

}  // namespace korvane::audio::pipewire
