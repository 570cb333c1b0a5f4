#pragma once
// Record and playback streams on one Connection, shaped for packet-based capture and
// padding-based render: the main loop's callbacks move data between the server and lock-free
// single-producer single-consumer queues. On the shared connection a client's audio thread never
// takes the main loop's lock while streaming; on a pumped connection (one event-driven client's)
// the audio thread runs the loop itself and takes its lock to hand render writes over and to take
// the capture's packets out of the library.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_client.h"
#include "platform/audio/pulse_connection.h"

namespace korvane::audio::pulse {

// A queue of capture packets of exactly slotFrames frames each (the device period): the producer
// fills a slot before it publishes it. One producer (the
// main loop) and one consumer (the client's capture thread); no locks, no allocation after init.
class PacketQueue {
 public:
  void init(std::uint32_t frameBytes, std::uint32_t slotFrames, std::uint32_t slots);
  std::uint32_t frameBytes() const { return frameBytes_; }
  std::uint32_t capacityFrames() const { return slotFrames_ * (slots_ - 1); }

  // Producer. data null: silent frames. Flags are the capture client's
  // (AUDCLNT_BUFFERFLAGS_...). Fills slots; what does not fit is dropped and the next
  // stored packet carries the discontinuity flag. qpc: time of the first frame (100 ns).
  void push(const void* data, std::uint32_t frames, std::uint64_t qpc, std::uint32_t rate,
            std::uint32_t flags);
  // Producer: publishes the packet being filled as it is (a packet of fewer frames), for
  // producers whose packets are not all one size.
  void endPacket();

  // Consumer.
  std::uint32_t nextFrames() const;
  bool front(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
             std::uint64_t* qpc, std::uint64_t* position) const;
  void pop();
  // Frames queued (all packets).
  std::uint64_t queuedFrames() const;
  // Producer: frames still missing from the packet being filled.
  std::uint32_t framesToFill() const { return slotFrames_ - fill_; }
  // Producer: frames that fit before the consumer takes more.
  std::uint64_t roomFrames() const;
  // Frames in all packets published so far (producer side).
  std::uint64_t publishedFrames() const { return framesIn_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t qpc = 0;
    std::uint64_t position = 0;  // stream frames before this packet
  };
  std::uint32_t frameBytes_ = 0, slotFrames_ = 0, slots_ = 0;
  std::vector<std::uint8_t> data_;
  std::vector<Slot> meta_;
  std::atomic<std::uint32_t> read_{0}, write_{0};
  std::atomic<std::uint64_t> framesIn_{0}, framesOut_{0};
  std::uint32_t pendingFlags_ = 0;  // producer only
  std::uint64_t position_ = 0;      // producer only
  std::uint32_t fill_ = 0;          // producer only: frames in the slot being filled
};

// Why a stream stopped delivering.
enum class StreamEnd { none, failed, killed, moved, suspended, disconnected };

struct StreamSetup {
  std::string device;  // sink or source name; empty: the server's default
  std::uint32_t monitorSinkInput = PA_INVALID_INDEX;  // record only: capture just this sink input
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::uint32_t periodFrames = 0;   // record: fragment size; playback: the render period
  std::uint32_t bufferFrames = 0;   // record: the client queue; playback: requested tlength
  std::uint32_t requestFrames = 0;  // playback: the server's request size; 0: a quarter period
  // Playback: the server keeps the whole requested length instead of fitting it to the sink's
  // latency (which the sink's other clients may hold far below it).
  bool wholeLength = false;
  std::string streamName;
  bool startCorked = true;
  bool waitReady = true;  // false: open returns at once, the stream becomes ready later
  // The stream's data stays in the library until its owner takes it (CaptureStream::drain): no
  // call per fragment that the server sends.
  bool pulled = false;
  // The stream's packets are taken from the library when its consumer asks for them (take), not
  // in the loop's callbacks, which only tell the consumer that a packet has come. The release of
  // the frames taken then reaches the server with the consumer's next turn of the loop, right
  // after what the consumer wrote in between (a route's thread: the output's write), instead of
  // waking the server on its own in the turn that brought the packet.
  bool takenOnDemand = false;
};

// When the next frame that a record stream's client reads was captured (100 ns, on the
// monotonic clock `now` is on; for a monitor, when the sink presents it), from the server's
// timing figures as they held when it sent them: its write index then, less what was queued up
// to the client's read index, less the source's latency, plus a monitored sink's. `wallNow` is
// the wall clock at `now` (the figures are stamped on it). 0 for figures on another machine's
// clock or with an index the library no longer knows.
std::uint64_t nextFrameCaptured(const pa_timing_info* ti, std::uint32_t frameBytes,
                                std::uint32_t rate, std::uint64_t now, const timespec& wallNow);

// A record stream. Packets go into its PacketQueue, or, for a pulled stream, stay in the library
// until drain takes them (the process capture mixes them itself).
class CaptureStream {
 public:
  // Connects the stream and waits until it is ready. Returns null with a PulseAudio error code
  // in paError when the server refuses it. On the main loop's thread it does not wait: the
  // stream becomes ready (or ends) later.
  static std::unique_ptr<CaptureStream> open(std::shared_ptr<Connection> conn,
                                             const StreamSetup& setup, int* paError);
  ~CaptureStream();

  bool start();  // uncork
  bool stop();   // cork

  // A pulled stream, on the loop's thread (or with its lock held): hands everything the server
  // has sent to take(data, frames) (data null for a hole) and answers the frames taken.
  template <class Take>
  std::uint64_t drain(Take&& take);

  // A stream taken on demand, on its consumer's thread (not the loop's): moves what has come into
  // the queue once it completes a packet.
  void take();

  PacketQueue& queue() { return queue_; }
  StreamEnd ended() const { return end_.load(std::memory_order_acquire); }
  bool lost() const { return ended() != StreamEnd::none; }
  // Called on the main loop thread after packets were queued and when the stream ends.
  void setNotify(std::function<void()> notify);
  // Called on the main loop thread once, when the stream ends.
  void setEndHandler(std::function<void(StreamEnd)> handler);
  std::uint32_t fragmentFrames() const { return fragmentFrames_; }
  std::uint32_t deviceIndex() const { return deviceIndex_; }
  std::uint32_t monitorSinkInput() const { return setup_.monitorSinkInput; }

 private:
  CaptureStream() = default;
  static void onRead(pa_stream* s, std::size_t bytes, void* self);
  static void onPulledRead(pa_stream* s, std::size_t bytes, void* self);
  static void onState(pa_stream* s, void* self);
  static void onMoved(pa_stream* s, void* self);
  // Moves the readable bytes (what the library last said it holds) into the queue (lock held);
  // the bytes moved. Taken on demand, what does not fit stays in the library for the next take.
  std::size_t moveLocked(std::size_t readable);
  void endLocked(StreamEnd why);

  std::shared_ptr<Connection> conn_;
  StreamSetup setup_;
  pa_stream* stream_ = nullptr;
  PacketQueue queue_;
  std::function<void()> notify_;
  std::function<void(StreamEnd)> endHandler_;
  std::atomic<StreamEnd> end_{StreamEnd::none};
  std::uint32_t fragmentFrames_ = 0;
  std::uint32_t frameBytes_ = 0;
  std::uint32_t deviceIndex_ = PA_INVALID_INDEX;
  bool overflowed_ = false;        // main loop only
  std::uint64_t framesSeen_ = 0;   // main loop only
  double offset_ = 0;              // main loop only: stamp minus frame time, 100 ns
  std::uint64_t offsetCount_ = 0;  // main loop only: measurements taken
  std::uint64_t nextMeasure_ = 0;  // main loop only: the frame from which to measure again
  // Taken on demand: what the library holds once it completes a packet (0 after a take), and
  // whether the consumer was told since its last take (loop lock). Pulled: what the library
  // holds after the last fragment came (what drain left after a drain).
  std::atomic<std::size_t> readable_{0};
  bool notified_ = false;
};

template <class Take>
std::uint64_t CaptureStream::drain(Take&& take) {
  std::uint64_t frames = 0;
  if (!stream_ || lost()) return 0;
  // Nothing arrives but in the loop's turns, and the read callback told what came: a stream
  // that brought nothing since the last drain costs no call.
  std::size_t readable = readable_.load(std::memory_order_relaxed);
  while (readable >= frameBytes_) {
    const void* data = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(stream_, &data, &n) < 0) break;
    if (n == 0) {  // the library holds less than it said
      readable = 0;
      break;
    }
    const auto count = static_cast<std::uint32_t>(n / frameBytes_);
    if (count > 0) take(data, count);
    frames += count;
    pa_stream_drop(stream_);
    readable = n < readable ? readable - n : 0;
  }
  readable_.store(readable, std::memory_order_relaxed);
  return frames;
}

// A playback stream. The client writes frames into a ring; the main loop moves them to the
// server. Padding is what the ring and the server's stream buffer hold and has not been played.
// With KORVANE_AUDIO_STATS naming a file, a closing stream appends the number of times the server
// ran out of its sound ("playback underflows N"), for benchmarks.
class RenderStream {
 public:
  static std::unique_ptr<RenderStream> open(std::shared_ptr<Connection> conn,
                                            const StreamSetup& setup, int* paError);
  ~RenderStream();

  bool start();
  bool stop();

  std::uint32_t bufferFrames() const { return bufferFrames_; }
  std::uint32_t frameBytes() const { return frameBytes_; }
  // Frames written and not yet played (ring plus server buffer). A stream in the device period
  // follows what the server's requests say it took; one with larger requests (written as its
  // client's packets come) follows the playback position, and reads none once after the server
  // ran out of it.
  std::uint32_t padding() const;
  // Client thread: queue frames (data null: silence). False when they do not fit.
  bool write(const void* data, std::uint32_t frames);
  // Playback position in microseconds of stream time and the monotonic time it was taken
  // (100 ns). False before the server reported a position.
  bool position(std::uint64_t* usec, std::uint64_t* qpc) const;
  // Whether padding follows the playback position (a stream with requests of its own size)
  // rather than what the server's requests say it took.
  bool followsPlayback() const { return followsPlayback_; }

  StreamEnd ended() const { return end_.load(std::memory_order_acquire); }
  bool lost() const { return ended() != StreamEnd::none; }
  void setNotify(std::function<void()> notify);
  std::uint32_t deviceIndex() const { return deviceIndex_; }

 private:
  RenderStream() = default;
  static void onWrite(pa_stream* s, std::size_t bytes, void* self);
  static void onState(pa_stream* s, void* self);
  static void onMoved(pa_stream* s, void* self);
  static void onLatency(pa_stream* s, void* self);
  static void onUnderflow(pa_stream* s, void* self);
  static void onStarted(pa_stream* s, void* self);
  static void onKick(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t f,
                     void* self);
  // Hands what the render thread wrote to the server; false if there was nothing to hand over.
  bool pumpLocked();
  // A stream that follows the requests: its position from the library's playback time.
  void publishTimingLocked();
  // The position (microseconds of stream time) at the monotonic time stamp (100 ns); running:
  // it runs on from there.
  void publishPositionLocked(std::uint64_t usec, std::uint64_t stamp, bool running);
  void anchorPositionLocked();
  void requestTimingLocked();
  // all: the server has played everything (an underflow). writable: what the server still asks
  // for, where the caller knows it (a request's size less what was just sent); else the library
  // is asked.
  void updateConsumedLocked(bool all, std::optional<std::size_t> writable = std::nullopt);
  void endLocked(StreamEnd why);

  std::shared_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  pa_io_event* kickEvent_ = nullptr;
  int kickFd_ = -1;
  std::uint32_t frameBytes_ = 0;
  std::uint32_t rate_ = 0;
  std::uint32_t bufferFrames_ = 0;
  std::uint32_t tlengthBytes_ = 0;
  std::uint32_t deviceIndex_ = PA_INVALID_INDEX;
  std::function<void()> notify_;
  std::atomic<StreamEnd> end_{StreamEnd::none};
  bool ready_ = false;  // loop lock: the stream's state is ready

  // The client-to-loop ring (bytes).
  std::vector<std::uint8_t> ring_;
  std::atomic<std::uint64_t> ringWritten_{0}, ringRead_{0};  // byte counts
  std::atomic<std::uint64_t> consumed_{0};                   // bytes the server has played
  std::uint64_t initialRequest_ = 0;                         // loop only

  // Playback position, published by the loop under a sequence counter.
  std::atomic<std::uint32_t> posSeq_{0};
  std::atomic<std::uint64_t> posUsec_{0}, posStamp_{0};
  std::atomic<bool> posValid_{false}, playing_{false};
  std::atomic<bool> posRunning_{true};
  mutable std::atomic<bool> ranOut_{false};  // an underflow since padding was last read
  // Padding follows the playback position from the server's timing data, asked for every tenth
  // of a second of sound (at framesAtTimingRequest_ sent frames the last time), not the requests.
  bool followsPlayback_ = false;
  std::uint64_t framesAtTimingRequest_ = 0;  // loop only
  std::uint64_t underflows_ = 0;             // loop only: the server's underflow notices
  // Sound was sent, or the server said it plays again, since its last underflow notice.
  std::atomic<bool> restarted_{false};
};

}  // namespace korvane::audio::pulse
