#include "platform/audio/pulse_streams.h"

#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace korvane::audio::pulse {

// ---- PacketQueue ---------------------------------------------------------------------------

void PacketQueue::init(std::uint32_t frameBytes, std::uint32_t slotFrames, std::uint32_t slots) {
  frameBytes_ = frameBytes;
  slotFrames_ = std::max<std::uint32_t>(slotFrames, 1);
  slots_ = std::max<std::uint32_t>(slots, 2);
  data_.assign(static_cast<std::size_t>(slots_) * slotFrames_ * frameBytes_, 0);
  meta_.assign(slots_, Slot{});
  read_.store(0);
  write_.store(0);
  framesIn_.store(0);
  framesOut_.store(0);
  pendingFlags_ = 0;
  position_ = 0;
  fill_ = 0;
}

void PacketQueue::push(const void* data, std::uint32_t frames, std::uint64_t qpc,
                       std::uint32_t rate, std::uint32_t flags) {
  const auto* src = static_cast<const std::uint8_t*>(data);
  while (frames > 0) {
    const std::uint32_t w = write_.load(std::memory_order_relaxed);
    const std::uint32_t next = (w + 1) % slots_;
    Slot& m = meta_[w];
    if (fill_ == 0) {
      if (next == read_.load(std::memory_order_acquire)) {
        // The consumer is behind: the rest is lost, and the next packet says so.
        pendingFlags_ |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        position_ += frames;
        return;
      }
      m.qpc = qpc;
      m.position = position_;
      m.flags = pendingFlags_ | AUDCLNT_BUFFERFLAGS_SILENT;
      pendingFlags_ = 0;
    }
    const std::uint32_t n = std::min(frames, slotFrames_ - fill_);
    std::uint8_t* dst =
        data_.data() + (static_cast<std::size_t>(w) * slotFrames_ + fill_) * frameBytes_;
    if (src) {
      std::memcpy(dst, src, static_cast<std::size_t>(n) * frameBytes_);
      src += static_cast<std::size_t>(n) * frameBytes_;
      m.flags &= ~AUDCLNT_BUFFERFLAGS_SILENT;
    } else {
      std::memset(dst, 0, static_cast<std::size_t>(n) * frameBytes_);
    }
    m.flags |= flags;
    fill_ += n;
    position_ += n;
    frames -= n;
    if (qpc != 0 && rate != 0) qpc += static_cast<std::uint64_t>(n) * 10000000ull / rate;
    if (fill_ == slotFrames_) {
      m.frames = fill_;
      fill_ = 0;
      framesIn_.fetch_add(m.frames, std::memory_order_relaxed);
      write_.store(next, std::memory_order_release);
    }
  }
}

void PacketQueue::endPacket() {
  if (fill_ == 0) return;
  const std::uint32_t w = write_.load(std::memory_order_relaxed);
  meta_[w].frames = fill_;
  framesIn_.fetch_add(fill_, std::memory_order_relaxed);
  fill_ = 0;
  write_.store((w + 1) % slots_, std::memory_order_release);
}

std::uint32_t PacketQueue::nextFrames() const {
  std::uint32_t r = read_.load(std::memory_order_relaxed);
  if (r == write_.load(std::memory_order_acquire)) return 0;
  return meta_[r].frames;
}

bool PacketQueue::front(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                        std::uint64_t* qpc, std::uint64_t* position) const {
  std::uint32_t r = read_.load(std::memory_order_relaxed);
  if (r == write_.load(std::memory_order_acquire)) return false;
  const Slot& m = meta_[r];
  if (data) *data = data_.data() + static_cast<std::size_t>(r) * slotFrames_ * frameBytes_;
  if (frames) *frames = m.frames;
  if (flags) *flags = m.flags;
  if (qpc) *qpc = m.qpc;
  if (position) *position = m.position;
  return true;
}

void PacketQueue::pop() {
  std::uint32_t r = read_.load(std::memory_order_relaxed);
  if (r == write_.load(std::memory_order_acquire)) return;
  framesOut_.fetch_add(meta_[r].frames, std::memory_order_relaxed);
  read_.store((r + 1) % slots_, std::memory_order_release);
}

std::uint64_t PacketQueue::roomFrames() const {
  const std::uint32_t w = write_.load(std::memory_order_relaxed);
  const std::uint32_t r = read_.load(std::memory_order_acquire);
  const std::uint32_t free = (r + slots_ - w - 1) % slots_;
  return static_cast<std::uint64_t>(free) * slotFrames_ - (free > 0 ? fill_ : 0);
}

std::uint64_t PacketQueue::queuedFrames() const {
  std::uint64_t out = framesOut_.load(std::memory_order_relaxed);
  std::uint64_t in = framesIn_.load(std::memory_order_relaxed);
  return in > out ? in - out : 0;
}

// ---- shared helpers ------------------------------------------------------------------------

namespace {

pa_stream_flags_t streamFlags(bool corked, bool adjustLatency = true) {
  unsigned f = PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE;
  if (adjustLatency) f |= PA_STREAM_ADJUST_LATENCY;
  if (corked) f |= PA_STREAM_START_CORKED;
  return static_cast<pa_stream_flags_t>(f);
}

StreamEnd endFromState(pa_stream* s) {
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_FAILED:
      return pa_context_errno(pa_stream_get_context(s)) == PA_ERR_KILLED ? StreamEnd::killed
                                                                         : StreamEnd::failed;
    case PA_STREAM_TERMINATED:
      return StreamEnd::disconnected;
    default:
      return StreamEnd::none;
  }
}

// Waits with the lock held until the stream is ready or has failed; the error on failure.
bool waitReady(Connection& conn, pa_stream* s, int* paError) {
  pa_stream_state_t st;
  while ((st = pa_stream_get_state(s)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(st)) {
    if (pa_context_get_state(conn.context()) != PA_CONTEXT_READY) break;
    conn.wait();
  }
  if (pa_stream_get_state(s) == PA_STREAM_READY) return true;
  if (paError) *paError = pa_context_errno(conn.context());
  return false;
}

// Cork or uncork and wait for the server's answer (not from the loop thread).
bool corkAndWait(Connection& conn, pa_stream* s, bool cork) {
  struct Done {
    Connection* conn;
    bool done = false;
    bool ok = false;
  } d{&conn};
  conn.lock();
  if (!s || pa_stream_get_state(s) != PA_STREAM_READY) {
    conn.unlock();
    return false;
  }
  pa_operation* op = pa_stream_cork(
      s, cork ? 1 : 0,
      [](pa_stream*, int success, void* ud) {
        auto* x = static_cast<Done*>(ud);
        x->ok = success != 0;
        x->done = true;
        x->conn->signal();
      },
      &d);
  if (op) {
    while (!d.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
           pa_stream_get_state(s) == PA_STREAM_READY)
      conn.wait();
    if (!d.done) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  conn.unlock();
  return d.done && d.ok;
}

// The loop's lock, unless the calling thread runs the loop's callbacks (and so holds it).
class LoopLock {
 public:
  explicit LoopLock(Connection& c) : conn_(c.inLoopThread() ? nullptr : &c) {
    if (conn_) conn_->lock();
  }
  ~LoopLock() {
    if (conn_) conn_->unlock();
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  Connection* conn_;
};

}  // namespace

// ---- CaptureStream -------------------------------------------------------------------------

namespace {

// Whether a capture read measures the stream's latency: during the first 60 ms of frames (while
// the server's figure settles), then from the frame noted after the last measurement.
bool settlingOrDue(std::uint64_t framesSeen, std::uint32_t rate, std::uint64_t next) {
  return framesSeen < static_cast<std::uint64_t>(rate) * 3 / 50 || framesSeen >= next;
}

}  // namespace

// The figures are read as they stand, not through the library's interpolated stream time: on
// PipeWire's pulse server that time runs off the server's by several ms a second between its
// timing updates (which come up to 1.5 s apart), and the stamps followed it.
std::uint64_t nextFrameCaptured(const pa_timing_info* ti, std::uint32_t frameBytes,
                                std::uint32_t rate, std::uint64_t now, const timespec& wallNow) {
  if (!ti || !ti->synchronized_clocks || ti->read_index_corrupt || ti->write_index_corrupt ||
      frameBytes == 0 || rate == 0)
    return 0;
  const double age = static_cast<double>(wallNow.tv_sec - ti->timestamp.tv_sec) * 1e7 +
                     static_cast<double>(wallNow.tv_nsec / 1000 - ti->timestamp.tv_usec) * 10;
  const double queued = static_cast<double>(ti->write_index - ti->read_index) / frameBytes;
  const double t = static_cast<double>(now) - age - queued * 1e7 / rate -
                   (static_cast<double>(ti->source_usec) - static_cast<double>(ti->sink_usec)) * 10;
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

std::unique_ptr<CaptureStream> CaptureStream::open(std::shared_ptr<Connection> conn,
                                                   const StreamSetup& setup, int* paError) {
  if (paError) *paError = PA_ERR_INVALID;
  if (!conn || !pa_sample_spec_valid(&setup.spec)) return nullptr;
  const bool inLoop = conn->inLoopThread() || !setup.waitReady;
  std::unique_ptr<CaptureStream> cs(new CaptureStream());
  cs->conn_ = conn;
  cs->setup_ = setup;
  cs->frameBytes_ = static_cast<std::uint32_t>(pa_frame_size(&setup.spec));

  LoopLock lock(*conn);
  const pa_channel_map* map = pa_channel_map_valid(&setup.map) ? &setup.map : nullptr;
  cs->stream_ = pa_stream_new(conn->context(), setup.streamName.c_str(), &setup.spec, map);
  if (!cs->stream_) {
    if (paError) *paError = pa_context_errno(conn->context());
    return nullptr;
  }
  if (setup.monitorSinkInput != PA_INVALID_INDEX)
    pa_stream_set_monitor_stream(cs->stream_, setup.monitorSinkInput);
  pa_stream_set_state_callback(cs->stream_, &CaptureStream::onState, cs.get());
  // A pulled stream's callback only notes what the library holds, so that drain asks nothing of
  // the library beyond the fragments it takes (each call checks the process id with a system call).
  pa_stream_set_read_callback(
      cs->stream_, setup.pulled ? &CaptureStream::onPulledRead : &CaptureStream::onRead, cs.get());
  pa_stream_set_moved_callback(cs->stream_, &CaptureStream::onMoved, cs.get());
  pa_stream_set_overflow_callback(
      cs->stream_,
      [](pa_stream*, void* ud) { static_cast<CaptureStream*>(ud)->overflowed_ = true; }, cs.get());

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  std::uint32_t period = std::max<std::uint32_t>(setup.periodFrames, 16);
  attr.fragsize = period * cs->frameBytes_;
  const char* dev = setup.device.empty() ? nullptr : setup.device.c_str();
  if (pa_stream_connect_record(cs->stream_, dev, &attr, streamFlags(setup.startCorked)) < 0 ||
      (!inLoop && !waitReady(*conn, cs->stream_, paError))) {
    if (paError && *paError == PA_OK) *paError = pa_context_errno(conn->context());
    pa_stream_set_state_callback(cs->stream_, nullptr, nullptr);
    pa_stream_set_read_callback(cs->stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(cs->stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(cs->stream_, nullptr, nullptr);
    pa_stream_disconnect(cs->stream_);
    pa_stream_unref(cs->stream_);
    cs->stream_ = nullptr;
    return nullptr;
  }
  const pa_buffer_attr* granted = inLoop ? nullptr : pa_stream_get_buffer_attr(cs->stream_);
  cs->fragmentFrames_ = granted && granted->fragsize != static_cast<std::uint32_t>(-1)
                            ? std::max<std::uint32_t>(granted->fragsize / cs->frameBytes_, 1)
                            : period;
  cs->deviceIndex_ = inLoop ? PA_INVALID_INDEX : pa_stream_get_device_index(cs->stream_);
  // Packets are one period each; the queue holds the client's buffer, and at least 200 ms,
  // so that a capture thread that is late loses nothing.
  std::uint32_t slotFrames = period;
  std::uint32_t wanted = std::max<std::uint32_t>(setup.bufferFrames, setup.spec.rate / 5);
  std::uint32_t slots = wanted / slotFrames + 4;
  // A pulled stream's frames stay in the library until drain takes them: its queue is never
  // filled, and holds nothing.
  if (setup.pulled) {
    slotFrames = 1;
    slots = 2;
  }
  cs->queue_.init(cs->frameBytes_, slotFrames, slots);
  if (paError) *paError = PA_OK;
  return cs;
}

CaptureStream::~CaptureStream() {
  if (!stream_) return;
  LoopLock lock(*conn_);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

bool CaptureStream::start() { return !lost() && corkAndWait(*conn_, stream_, false); }
bool CaptureStream::stop() { return !lost() && corkAndWait(*conn_, stream_, true); }

void CaptureStream::setNotify(std::function<void()> notify) {
  LoopLock lock(*conn_);
  notify_ = std::move(notify);
  // A new listener is told of the next packet, whether or not the last one was taken.
  notified_ = false;
}

void CaptureStream::setEndHandler(std::function<void(StreamEnd)> handler) {
  LoopLock lock(*conn_);
  endHandler_ = std::move(handler);
}

void CaptureStream::onRead(pa_stream*, std::size_t readable, void* ud) {
  auto* self = static_cast<CaptureStream*>(ud);
  if (self->lost()) return;
  // The server's fragments are read once they complete a packet: every read costs calls into the
  // library, and the packet's consumer is woken only then anyway.
  if (readable / self->frameBytes_ < self->queue_.framesToFill()) return;
  if (!self->setup_.takenOnDemand) {
    self->moveLocked(readable);
    return;
  }
  self->readable_.store(readable, std::memory_order_relaxed);
  if (!self->notified_ && self->notify_) {
    self->notified_ = true;
    self->notify_();
  }
}

void CaptureStream::onPulledRead(pa_stream*, std::size_t readable, void* ud) {
  static_cast<CaptureStream*>(ud)->readable_.store(readable, std::memory_order_relaxed);
}

void CaptureStream::take() {
  if (!setup_.takenOnDemand || readable_.load(std::memory_order_relaxed) == 0) return;
  LoopLock lock(*conn_);
  const std::size_t readable = readable_.load(std::memory_order_relaxed);
  notified_ = false;
  if (!stream_ || lost() || readable / frameBytes_ < queue_.framesToFill()) return;
  const std::size_t moved = moveLocked(readable);
  readable_.store(readable > moved ? readable - moved : 0, std::memory_order_relaxed);
}

std::size_t CaptureStream::moveLocked(std::size_t readable) {
  pa_stream* s = stream_;
  // The measurement is the capture time of the oldest unread frame: the first frame of the first
  // fragment.
  const std::uint32_t rate = setup_.spec.rate;
  std::uint64_t measured = 0;
  // The stamps follow a smoothed line: after the settling time, a measurement every 20 ms of
  // frames keeps it.
  const bool measure = settlingOrDue(framesSeen_, rate, nextMeasure_);
  if (measure) {
    const std::uint64_t now = monotonicNow100ns();
    timespec wallNow{};
    clock_gettime(CLOCK_REALTIME, &wallNow);
    measured = nextFrameCaptured(pa_stream_get_timing_info(s), frameBytes_, rate, now, wallNow);
    // A server on another clock: the latency as the library interpolates it.
    pa_usec_t lat = 0;
    int negative = 0;
    if (measured == 0 && pa_stream_get_latency(s, &lat, &negative) >= 0) {
      const std::uint64_t lat100 = static_cast<std::uint64_t>(lat) * 10u;
      measured = negative ? now + lat100 : (now > lat100 ? now - lat100 : 0);
    }
  }
  // The server's latency figure settles during the stream's first tens of milliseconds: packets
  // of that time carry the timestamp-error flag (their stamps may be a few ms off). Afterwards
  // every stamp is the frame's position on the line that the measurements follow (smoothed; it
  // jumps to them after a stall).
  const bool settling = framesSeen_ < static_cast<std::uint64_t>(rate) * 3 / 50;
  if (measure) nextMeasure_ = framesSeen_ + rate / 50;
  if (measured != 0) {
    const double offset =
        static_cast<double>(measured) - static_cast<double>(framesSeen_) * 1e7 / rate;
    if (offsetCount_ == 0 || settling || std::fabs(offset - offset_) > 200000.0)
      offset_ = offset;
    else
      offset_ += (offset - offset_) * 0.05;
    ++offsetCount_;
  }
  auto stampOf = [&](std::uint64_t frame) -> std::uint64_t {
    if (offsetCount_ == 0) return 0;
    const double t = offset_ + static_cast<double>(frame) * 1e7 / rate;
    return t > 0 ? static_cast<std::uint64_t>(t) : 0;
  };
  bool any = false;
  const std::uint64_t published = queue_.publishedFrames();
  // Taken on demand, a consumer that comes late finds what the queue cannot hold still in the
  // library, instead of losing it.
  std::uint64_t room = setup_.takenOnDemand ? queue_.roomFrames() : UINT64_MAX;
  std::size_t moved = 0;
  // What the library last said it holds bounds the loop: nothing arrives but in the loop's turns,
  // so a last peek that finds nothing would be a call into the library for nothing.
  for (std::size_t left = readable; left >= frameBytes_;) {
    const void* data = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
    const auto frames = static_cast<std::uint32_t>(n / frameBytes_);
    if (frames > room) break;  // peeked, not dropped: the next take starts from it
    room -= frames;
    moved += n;
    left -= std::min(n, left);
    if (frames > 0) {
      std::uint32_t f = settling ? AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR : 0;
      if (overflowed_) {
        f |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        overflowed_ = false;
      }
      const std::uint64_t stamp = stampOf(framesSeen_);
      queue_.push(data, frames, stamp, rate, stamp ? f : f | AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR);
      any = true;
      framesSeen_ += frames;
    }
    pa_stream_drop(s);
  }
  // The capture thread is woken only when a whole packet has become readable: a fragment that
  // only part-fills a packet would wake it for nothing. (Taken on demand, it is awake already.)
  if (any && !setup_.takenOnDemand && queue_.publishedFrames() != published && notify_) notify_();
  return moved;
}

void CaptureStream::endLocked(StreamEnd why) {
  StreamEnd expected = StreamEnd::none;
  if (!end_.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) return;
  if (notify_) notify_();
  if (endHandler_) endHandler_(why);
}

void CaptureStream::onState(pa_stream* s, void* ud) {
  auto* self = static_cast<CaptureStream*>(ud);
  StreamEnd why = endFromState(s);
  if (why != StreamEnd::none) self->endLocked(why);
  self->conn_->signal();
}

void CaptureStream::onMoved(pa_stream*, void* ud) {
  static_cast<CaptureStream*>(ud)->endLocked(StreamEnd::moved);
}

// ---- RenderStream --------------------------------------------------------------------------

std::unique_ptr<RenderStream> RenderStream::open(std::shared_ptr<Connection> conn,
                                                 const StreamSetup& setup, int* paError) {
  if (paError) *paError = PA_ERR_INVALID;
  if (!conn || !pa_sample_spec_valid(&setup.spec) || conn->inLoopThread()) return nullptr;
  std::unique_ptr<RenderStream> rs(new RenderStream());
  rs->conn_ = conn;
  rs->frameBytes_ = static_cast<std::uint32_t>(pa_frame_size(&setup.spec));
  rs->rate_ = setup.spec.rate;
  // On a pumped connection the render thread hands its writes over itself (see write).
  if (!conn->pumped()) {
    rs->kickFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (rs->kickFd_ < 0) return nullptr;
  }

  LoopLock lock(*conn);
  const pa_channel_map* map = pa_channel_map_valid(&setup.map) ? &setup.map : nullptr;
  rs->stream_ = pa_stream_new(conn->context(), setup.streamName.c_str(), &setup.spec, map);
  if (!rs->stream_) {
    if (paError) *paError = pa_context_errno(conn->context());
    return nullptr;
  }
  pa_stream_set_state_callback(rs->stream_, &RenderStream::onState, rs.get());
  pa_stream_set_write_callback(rs->stream_, &RenderStream::onWrite, rs.get());
  pa_stream_set_moved_callback(rs->stream_, &RenderStream::onMoved, rs.get());
  pa_stream_set_latency_update_callback(rs->stream_, &RenderStream::onLatency, rs.get());
  pa_stream_set_underflow_callback(rs->stream_, &RenderStream::onUnderflow, rs.get());
  pa_stream_set_started_callback(rs->stream_, &RenderStream::onStarted, rs.get());

  std::uint32_t period = std::max<std::uint32_t>(setup.periodFrames, 16);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.tlength = std::max(setup.bufferFrames, period) * rs->frameBytes_;
  // A stream written as its client's packets come keeps about a period beyond the next packet:
  // the sink must take less than that ahead of playing it, or it runs out at each of its turns
  // that comes just before a packet. With the latency adjusted the server gives the sink half of
  // what the length leaves beyond two requests: the length asks for half a period there (and a
  // sink that takes a few frames at a time would also play them faster than their time).
  if (setup.requestFrames)
    attr.tlength = std::max(attr.tlength, (2 * setup.requestFrames + period) * rs->frameBytes_);
  attr.minreq =
      (setup.requestFrames ? setup.requestFrames : std::max<std::uint32_t>(period / 4, 8)) *
      rs->frameBytes_;
  // Playback starts as soon as one period is queued (the render thread keeps 1.25 periods).
  attr.prebuf = period * rs->frameBytes_;
  const char* dev = setup.device.empty() ? nullptr : setup.device.c_str();
  auto fail = [&]() -> std::unique_ptr<RenderStream> {
    if (paError && *paError == PA_OK) *paError = pa_context_errno(conn->context());
    return nullptr;  // the destructor disconnects
  };
  if (pa_stream_connect_playback(rs->stream_, dev, &attr,
                                 streamFlags(setup.startCorked, !setup.wholeLength), nullptr,
                                 nullptr) < 0 ||
      !waitReady(*conn, rs->stream_, paError))
    return fail();
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(rs->stream_);
  rs->tlengthBytes_ = granted ? granted->tlength : attr.tlength;
  // With requests of a quarter period (the device period's streams) the requests alone are
  // followed; with larger ones the server's timing data (see padding).
  rs->followsPlayback_ = setup.requestFrames != 0;
  rs->bufferFrames_ = rs->tlengthBytes_ / rs->frameBytes_;
  rs->deviceIndex_ = pa_stream_get_device_index(rs->stream_);
  rs->ring_.assign(static_cast<std::size_t>(rs->bufferFrames_) * 2 * rs->frameBytes_, 0);
  if (rs->kickFd_ >= 0) {
    rs->kickEvent_ = conn->api()->io_new(conn->api(), rs->kickFd_, PA_IO_EVENT_INPUT,
                                         &RenderStream::onKick, rs.get());
    if (!rs->kickEvent_) return fail();
  }
  // What the server asks for before anything was written: the base of its later requests.
  std::size_t writable = pa_stream_writable_size(rs->stream_);
  rs->initialRequest_ = writable == static_cast<std::size_t>(-1) ? rs->tlengthBytes_ : writable;
  if (paError) *paError = PA_OK;
  return rs;
}

RenderStream::~RenderStream() {
  {
    LoopLock lock(*conn_);
    if (kickEvent_) conn_->api()->io_free(kickEvent_);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_set_started_callback(stream_, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }
  if (kickFd_ >= 0) ::close(kickFd_);
  // For benchmarks: how often the server ran out of this stream's sound.
  if (const char* path = std::getenv("KORVANE_AUDIO_STATS"); path && *path)
    if (FILE* f = std::fopen(path, "ae")) {
      std::fprintf(f, "playback underflows %llu\n", static_cast<unsigned long long>(underflows_));
      std::fclose(f);
    }
}

bool RenderStream::start() {
  if (lost()) return false;
  bool ok = corkAndWait(*conn_, stream_, false);
  if (ok) playing_.store(true);
  return ok;
}

bool RenderStream::stop() {
  if (lost()) return false;
  bool ok = corkAndWait(*conn_, stream_, true);
  if (ok) playing_.store(false);
  restarted_.store(false, std::memory_order_relaxed);
  return ok;
}

void RenderStream::setNotify(std::function<void()> notify) {
  LoopLock lock(*conn_);
  notify_ = std::move(notify);
}

std::uint32_t RenderStream::padding() const {
  const std::uint64_t written = ringWritten_.load(std::memory_order_relaxed);
  // Written as the client's packets come, what was written and not yet played: the server takes
  // sound ahead of playing it (into the sink's own buffer), so that what its requests say it took
  // runs down to nothing while it still holds sound. After it ran out, the output was empty since
  // the last look, whatever came after: the client refills its whole queue.
  if (followsPlayback_ && ranOut_.exchange(false, std::memory_order_acq_rel)) return 0;
  std::uint64_t usec = 0, stamp = 0;
  if (followsPlayback_ && position(&usec, &stamp)) {
    const std::uint64_t played = usec * rate_ / 1000000u;
    const std::uint64_t frames = written / frameBytes_;
    return static_cast<std::uint32_t>(frames > played ? frames - played : 0);
  }
  // Written by this client and not yet taken by the server's playback.
  const std::uint64_t consumed = consumed_.load(std::memory_order_acquire);
  return static_cast<std::uint32_t>((written > consumed ? written - consumed : 0) / frameBytes_);
}

bool RenderStream::write(const void* data, std::uint32_t frames) {
  if (lost()) return false;
  const std::size_t bytes = static_cast<std::size_t>(frames) * frameBytes_;
  const std::uint64_t w = ringWritten_.load(std::memory_order_relaxed);
  const std::uint64_t r = ringRead_.load(std::memory_order_acquire);
  if (bytes > ring_.size() - (w - r)) return false;
  std::size_t at = static_cast<std::size_t>(w % ring_.size());
  std::size_t first = std::min(bytes, ring_.size() - at);
  const auto* src = static_cast<const std::uint8_t*>(data);
  if (src) {
    std::memcpy(ring_.data() + at, src, first);
    std::memcpy(ring_.data(), src + first, bytes - first);
  } else {
    std::memset(ring_.data() + at, 0, first);
    std::memset(ring_.data(), 0, bytes - first);
  }
  ringWritten_.store(w + bytes, std::memory_order_release);
  if (kickFd_ < 0) {
    // Pumped: handed to the library and sent at once (no turn of the loop may follow soon: a
    // route's thread waits on its capture); from the loop's own callbacks, by the turn's end.
    LoopLock lock(*conn_);
    if (pumpLocked() && !conn_->inLoopThread()) conn_->flushLocked();
    return true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(kickFd_, &one, sizeof one);
  return true;
}

bool RenderStream::position(std::uint64_t* usec, std::uint64_t* qpc) const {
  for (int tries = 0; tries < 16; ++tries) {
    std::uint32_t s1 = posSeq_.load(std::memory_order_acquire);
    if (s1 & 1u) continue;
    std::uint64_t p = posUsec_.load(std::memory_order_relaxed);
    std::uint64_t stamp = posStamp_.load(std::memory_order_relaxed);
    bool valid = posValid_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (posSeq_.load(std::memory_order_relaxed) != s1) continue;
    if (!valid) return false;
    std::uint64_t now = monotonicNow100ns();
    if (playing_.load(std::memory_order_relaxed) && posRunning_.load(std::memory_order_relaxed) &&
        now > stamp)
      p += (now - stamp) / 10u;
    // Never past what was written.
    std::uint64_t writtenUsec =
        ringWritten_.load(std::memory_order_relaxed) / frameBytes_ * 1000000ull / rate_;
    if (p > writtenUsec) p = writtenUsec;
    *usec = p;
    *qpc = now;
    return true;
  }
  return false;
}

bool RenderStream::pumpLocked() {
  if (!stream_) return false;
  const std::uint64_t w = ringWritten_.load(std::memory_order_acquire);
  const std::uint64_t r = ringRead_.load(std::memory_order_relaxed);
  std::size_t avail = static_cast<std::size_t>(w - r);
  if (avail == 0 || !ready_) return false;
  std::size_t at = static_cast<std::size_t>(r % ring_.size());
  std::size_t first = std::min(avail, ring_.size() - at);
  bool ok = pa_stream_write(stream_, ring_.data() + at, first, nullptr, 0, PA_SEEK_RELATIVE) >= 0;
  if (ok && avail > first)
    ok = pa_stream_write(stream_, ring_.data(), avail - first, nullptr, 0, PA_SEEK_RELATIVE) >= 0;
  // What the server has consumed is not asked for here: a write lowers what it still asks for by
  // what it adds to what was sent, so only its next request tells more (see onWrite).
  ringRead_.store(w, std::memory_order_release);
  if (!ok) endLocked(StreamEnd::failed);
  // After an underflow the position stands still until the server plays again. The sound sent
  // now plays from the sink's next turn, a millisecond or so away, and the server's start notice
  // may come much later than that on a loaded machine: until it did, the output read as full,
  // nothing more was written, and each refill played out and ran dry again (a hundred times a
  // second for half a minute at a time). The position runs from here.
  if (ok && followsPlayback_ && !restarted_.load(std::memory_order_relaxed) &&
      playing_.load(std::memory_order_relaxed) && posValid_.load(std::memory_order_relaxed)) {
    std::uint64_t usec = 0, stamp = 0;
    if (position(&usec, &stamp)) publishPositionLocked(usec, stamp, true);
    restarted_.store(true, std::memory_order_relaxed);
  }
  return true;
}

// The server asks for as many bytes as it took for playback: what it has asked for in all, less
// its first request, is what it consumed of what it got. After an underflow it has consumed all.
void RenderStream::updateConsumedLocked(bool all, std::optional<std::size_t> known) {
  const std::uint64_t moved = ringRead_.load(std::memory_order_relaxed);
  std::uint64_t consumed = moved;
  if (!all) {
    const std::size_t writable = known ? *known : pa_stream_writable_size(stream_);
    if (writable == static_cast<std::size_t>(-1)) return;
    const std::uint64_t asked = moved + writable;
    consumed = asked > initialRequest_ ? std::min(asked - initialRequest_, moved) : 0;
  }
  if (consumed > consumed_.load(std::memory_order_relaxed))
    consumed_.store(consumed, std::memory_order_release);
}

void RenderStream::publishPositionLocked(std::uint64_t usec, std::uint64_t stamp, bool running) {
  std::uint32_t s = posSeq_.load(std::memory_order_relaxed);
  posSeq_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  posUsec_.store(usec, std::memory_order_relaxed);
  posStamp_.store(stamp, std::memory_order_relaxed);
  posRunning_.store(running, std::memory_order_relaxed);
  posValid_.store(true, std::memory_order_relaxed);
  posSeq_.store(s + 2, std::memory_order_release);
}

void RenderStream::publishTimingLocked() {
  // A stream that follows the playback is placed by the server's timing data alone (see
  // anchorPositionLocked): the library's interpolated time is not asked for it.
  if (followsPlayback_) return;
  pa_usec_t t = 0;
  if (pa_stream_get_time(stream_, &t) >= 0) publishPositionLocked(t, monotonicNow100ns(), true);
}

// The position straight from the server's timing data, as it stood when the server answered:
// where it reads the stream, less what the sink holds of it, run on from then while it plays.
// (The library's interpolated time lags or leads that by up to 1.5 ms for a second after each
// update, which is most of what a short queue keeps beyond the next packet.)
void RenderStream::anchorPositionLocked() {
  const pa_timing_info* ti = pa_stream_get_timing_info(stream_);
  if (!ti || ti->read_index_corrupt || ti->read_index < 0) return;
  const std::uint64_t read = static_cast<std::uint64_t>(ti->read_index) / frameBytes_;
  const std::uint64_t held = ti->sink_usec * rate_ / 1000000u;
  const std::uint64_t played = read > held ? read - held : 0;
  struct timeval now {};
  gettimeofday(&now, nullptr);
  const std::int64_t ageUsec =
      (static_cast<std::int64_t>(now.tv_sec) - ti->timestamp.tv_sec) * 1000000 +
      (now.tv_usec - ti->timestamp.tv_usec);
  const std::uint64_t age =
      static_cast<std::uint64_t>(std::clamp<std::int64_t>(ageUsec, 0, 100000));
  const std::uint64_t mono = monotonicNow100ns();
  // Once sound was sent after an underflow (or the server said it plays again), an answer that
  // says "not playing" was given before the sink took the first of it, and no notice follows
  // when it does: the position runs on (never past what was written), as pumpLocked set it.
  publishPositionLocked(played * 1000000u / rate_, mono > age * 10 ? mono - age * 10 : 0,
                        ti->playing != 0 || restarted_.load(std::memory_order_relaxed));
}

void RenderStream::requestTimingLocked() {
  framesAtTimingRequest_ = ringRead_.load(std::memory_order_relaxed) / frameBytes_;
  if (pa_operation* op = pa_stream_update_timing_info(stream_, nullptr, nullptr))
    pa_operation_unref(op);
}

void RenderStream::onWrite(pa_stream*, std::size_t requested, void* ud) {
  auto* self = static_cast<RenderStream*>(ud);
  // The request is what the library would answer for the writable size, and each write lowers
  // it by what it sends: no call into the library to ask again.
  const std::uint64_t before = self->ringRead_.load(std::memory_order_relaxed);
  self->pumpLocked();
  const std::uint64_t sent = self->ringRead_.load(std::memory_order_relaxed) - before;
  self->updateConsumedLocked(false, requested > sent ? requested - sent : 0);
  self->publishTimingLocked();
  // The server's own timing updates grow to one every 1.5 s: the position is asked for every
  // tenth of a second of sound sent, so that the clocks' drift stays far below a packet.
  if (self->followsPlayback_ &&
      self->ringRead_.load(std::memory_order_relaxed) / self->frameBytes_ >=
          self->framesAtTimingRequest_ + self->rate_ / 10)
    self->requestTimingLocked();
  if (self->notify_) self->notify_();
}

void RenderStream::onKick(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
  std::uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
  static_cast<RenderStream*>(ud)->pumpLocked();
}

void RenderStream::onLatency(pa_stream*, void* ud) {
  auto* self = static_cast<RenderStream*>(ud);
  if (self->followsPlayback_)
    self->anchorPositionLocked();
  else
    self->publishTimingLocked();
}

// The server played everything it had (PipeWire stops asking for more then, so the requests
// alone would leave the last bytes counted as queued). Following the playback, the position
// stands at what was written until the server starts again, and the next padding is none.
void RenderStream::onUnderflow(pa_stream*, void* ud) {
  auto* self = static_cast<RenderStream*>(ud);
  ++self->underflows_;
  self->restarted_.store(false, std::memory_order_relaxed);
  self->updateConsumedLocked(true);
  if (self->followsPlayback_) {
    const std::uint64_t written =
        self->ringWritten_.load(std::memory_order_relaxed) / self->frameBytes_;
    self->publishPositionLocked(written * 1000000u / self->rate_, monotonicNow100ns(), false);
    self->ranOut_.store(true, std::memory_order_release);
    self->requestTimingLocked();
  }
  if (self->notify_) self->notify_();
}

// Playing again after an underflow (or for the first time): the position runs on from where it
// stands, until the server's timing data places it.
void RenderStream::onStarted(pa_stream*, void* ud) {
  auto* self = static_cast<RenderStream*>(ud);
  self->restarted_.store(true, std::memory_order_relaxed);
  if (!self->followsPlayback_) return;
  std::uint64_t usec = 0, stamp = 0;
  if (self->position(&usec, &stamp)) self->publishPositionLocked(usec, stamp, true);
  self->requestTimingLocked();
}

void RenderStream::endLocked(StreamEnd why) {
  StreamEnd expected = StreamEnd::none;
  if (!end_.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) return;
  if (notify_) notify_();
}

void RenderStream::onState(pa_stream* s, void* ud) {
  auto* self = static_cast<RenderStream*>(ud);
  self->ready_ = pa_stream_get_state(s) == PA_STREAM_READY;
  StreamEnd why = endFromState(s);
  if (why != StreamEnd::none) self->endLocked(why);
  self->conn_->signal();
}

void RenderStream::onMoved(pa_stream*, void* ud) {
  static_cast<RenderStream*>(ud)->endLocked(StreamEnd::moved);
}

}  // namespace korvane::audio::pulse
