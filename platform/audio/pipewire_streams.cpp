#include "platform/audio/pipewire_streams.h"

#include "platform/audio/pulse_formats.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace korvane::audio::pipewire {

namespace {

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The loop's lock for a scope.
class Locked {
 public:
  explicit Locked(const Connection& c) : c_(c) { c_.lock(); }
  ~Locked() { c_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  const Connection& c_;
};

}  // namespace

// ---- Connection ----------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::open(std::string* error) {
  initLibrary();
  std::shared_ptr<Connection> c(new Connection());
  static std::atomic<unsigned> connections{0};
  c->group_ = "korvane-route-" + std::to_string(getpid()) + "-" + std::to_string(connections++);
  auto fail = [&](const std::string& text) -> std::shared_ptr<Connection> {
    if (error) *error = text;
    return nullptr;  // the destructor undoes what was made
  };
  c->loop_ = pw_thread_loop_new("ovx-pipewire", nullptr);
  if (!c->loop_) return fail("cannot create the PipeWire loop");
  c->context_ = pw_context_new(pw_thread_loop_get_loop(c->loop_), nullptr, 0);
  if (!c->context_) return fail("cannot create the PipeWire context");
  c->dataLoop_ = std::make_unique<DataLoop>(pw_context_get_data_loop(c->context_), c->loop_);
  if (pw_thread_loop_start(c->loop_) < 0) return fail("cannot start the PipeWire loop");

  Locked lock(*c);
  c->core_ = pw_context_connect(c->context_, nullptr, 0);
  if (!c->core_) return fail(std::string("no PipeWire server: ") + std::strerror(errno));
  // The daemon answers a round trip: a socket alone may be left over from one that ended.
  struct Sync {
    Connection* conn;
    int seq = -1;
    bool done = false;
  } sync{c.get()};
  static const pw_core_events events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = [](void* data, std::uint32_t id, int seq) {
      auto* s = static_cast<Sync*>(data);
      if (id == PW_ID_CORE && seq == s->seq) {
        s->done = true;
        s->conn->signal();
      }
    };
    e.error = [](void* data, std::uint32_t id, int seq, int res, const char* message) {
      Connection::onCoreError(static_cast<Sync*>(data)->conn, id, seq, res, message);
    };
    return e;
  }();
  c->coreListener_ = std::make_unique<spa_hook>();
  pw_core_add_listener(c->core_, c->coreListener_.get(), &events, &sync);
  sync.seq = pw_core_sync(c->core_, PW_ID_CORE, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!sync.done && c->connected() && c->waitUntil(deadline)) {
  }
  // From here on only errors are heard, with the connection as their data.
  spa_hook_remove(c->coreListener_.get());
  static const pw_core_events errorEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &Connection::onCoreError;
    return e;
  }();
  pw_core_add_listener(c->core_, c->coreListener_.get(), &errorEvents, c.get());
  if (!sync.done || !c->connected()) return fail("the PipeWire server does not answer");
  return c;
}

Connection::~Connection() {
  if (loop_) {
    lock();
    if (coreListener_ && core_) spa_hook_remove(coreListener_.get());
    if (core_) pw_core_disconnect(core_);
    core_ = nullptr;
    unlock();
    pw_thread_loop_stop(loop_);
  }
  dataLoop_.reset();
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

void Connection::onCoreError(void* self, std::uint32_t id, int, int res, const char*) {
  auto* c = static_cast<Connection*>(self);
  // The core's own error with a broken pipe: the daemon is gone.
  if (id == PW_ID_CORE && res == -EPIPE) c->failed_.store(true, std::memory_order_release);
  c->signal();
}

pw_loop* Connection::dataLoop() const { return dataLoop_->loop(); }

int Connection::routes() const {
  int n = 0;
  for (const auto& slot : cycleListeners_) n += slot.load(std::memory_order_acquire) != nullptr;
  return n;
}

bool Connection::addCycleListener(Stream* s) {
  for (auto& slot : cycleListeners_) {
    Stream* empty = nullptr;
    if (slot.compare_exchange_strong(empty, s, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Connection::removeCycleListener(Stream* s) {
  bool found = false;
  for (auto& slot : cycleListeners_) {
    Stream* mine = s;
    found = slot.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel) || found;
  }
  // A capture cycle that read the slot before it was cleared is over once the data thread has
  // answered (the stream may go away next).
  if (found) syncDataThread();
}

void Connection::syncDataThread() {
  dataLoop_->runInLoop(
      [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) -> int { return 0; },
      nullptr);
}

void Connection::cycleRan(std::uint32_t frames, std::uint32_t rate, std::int64_t ns) {
  for (auto& slot : cycleListeners_)
    if (Stream* s = slot.load(std::memory_order_acquire)) s->cycleBegun(frames, rate, ns);
}

void Connection::captureTaken() {
  for (auto& slot : cycleListeners_)
    if (Stream* s = slot.load(std::memory_order_acquire)) s->captureTaken();
}

void Connection::lock() const {
  // The lock's holder may be waiting for the data loop to run what it asked of it.
  if (dataLoop_) releaseDataLoop();
  pw_thread_loop_lock(loop_);
}

void Connection::runDataLoop(std::chrono::steady_clock::time_point deadline) {
  if (dataLoop_->takenHere()) {
    for (std::size_t i = 0; i < deferredCount_; ++i) deferred_[i]->triggerHere();
    deferredCount_ = 0;
  }
  dataLoop_->runUntil(deadline);
}

void Connection::releaseDataLoop() const {
  if (!dataLoop_->takenHere()) return;
  for (std::size_t i = 0; i < deferredCount_; ++i) deferred_[i]->signalTrigger();
  deferredCount_ = 0;
  dataLoop_->release();
}

void Connection::forgetTrigger(Stream* s) {
  if (dataLoop_->takenHere()) {
    const auto end = std::remove(deferred_.begin(), deferred_.begin() + deferredCount_, s);
    deferredCount_ = static_cast<std::size_t>(end - deferred_.begin());
  } else {
    syncDataThread();
  }
}

bool Connection::deferTrigger(Stream* s) {
  if (!dataLoop_->takenHere() || deferredCount_ == deferred_.size()) return false;
  deferred_[deferredCount_++] = s;
  return true;
}
void Connection::unlock() const { pw_thread_loop_unlock(loop_); }
void Connection::signal() { pw_thread_loop_signal(loop_, false); }

bool Connection::waitUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  timespec abstime{};
  pw_thread_loop_get_time(loop_, &abstime,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
  pw_thread_loop_timed_wait_full(loop_, &abstime);
  return true;
}

// ---- formats -------------------------------------------------------------------------------

std::uint32_t sampleFormatOf(const WAVEFORMATEX& f) {
  switch (pulse::sampleFormatOf(f)) {
    case PA_SAMPLE_FLOAT32LE:
      return SPA_AUDIO_FORMAT_F32;
    case PA_SAMPLE_S16LE:
      return SPA_AUDIO_FORMAT_S16;
    case PA_SAMPLE_S24LE:
      return SPA_AUDIO_FORMAT_S24;
    case PA_SAMPLE_S24_32LE:
      return SPA_AUDIO_FORMAT_S24_32;
    case PA_SAMPLE_S32LE:
      return SPA_AUDIO_FORMAT_S32;
    default:
      return 0;
  }
}

namespace {

// Channel positions from a speaker mask (its bits in the order of the positions below); channels
// the mask does not name take the auxiliary positions.
void channelPositions(std::uint32_t mask, std::uint32_t channels, std::uint32_t* out) {
  static const std::uint32_t byBit[] = {
      SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR,  SPA_AUDIO_CHANNEL_FC,  SPA_AUDIO_CHANNEL_LFE,
      SPA_AUDIO_CHANNEL_RL,  SPA_AUDIO_CHANNEL_RR,  SPA_AUDIO_CHANNEL_FLC, SPA_AUDIO_CHANNEL_FRC,
      SPA_AUDIO_CHANNEL_RC,  SPA_AUDIO_CHANNEL_SL,  SPA_AUDIO_CHANNEL_SR,  SPA_AUDIO_CHANNEL_TC,
      SPA_AUDIO_CHANNEL_TFL, SPA_AUDIO_CHANNEL_TFC, SPA_AUDIO_CHANNEL_TFR, SPA_AUDIO_CHANNEL_TRL,
      SPA_AUDIO_CHANNEL_TRC, SPA_AUDIO_CHANNEL_TRR};
  if (mask == 0 && channels == 2) mask = 0x3;
  if (mask == 0 && channels == 1) {
    out[0] = SPA_AUDIO_CHANNEL_MONO;
    return;
  }
  std::uint32_t n = 0;
  for (std::uint32_t bit = 0; bit < 18 && n < channels; ++bit)
    if (mask & (1u << bit)) out[n++] = byBit[bit];
  for (std::uint32_t aux = 0; n < channels; ++aux) out[n++] = SPA_AUDIO_CHANNEL_AUX0 + aux;
}

}  // namespace

// ---- Stream --------------------------------------------------------------------------------

std::unique_ptr<Stream> Stream::open(std::shared_ptr<Connection> conn, const StreamSetup& setup,
                                     std::string* error) {
  auto fail = [&](const std::string& text) -> std::unique_ptr<Stream> {
    if (error) *error = text;
    return nullptr;
  };
  if (!conn || !conn->connected()) return fail("no PipeWire server");
  if (setup.format == 0 || setup.rate == 0 || setup.channels == 0 ||
      setup.channels > SPA_AUDIO_MAX_CHANNELS || setup.frameBytes == 0)
    return fail("unsupported format");
  std::unique_ptr<Stream> s(new Stream());
  s->conn_ = conn;
  s->setup_ = setup;
  // A playback stream opened while a capture stream of the connection lives is the render side
  // of a route: it plays each cycle's frames in that very cycle, once the client has processed
  // the cycle's capture and written them (see the header).
  s->trigger_ = !setup.capture && conn->captures() > 0;
  if (setup.capture) {
    conn->captures_.fetch_add(1, std::memory_order_acq_rel);
    s->counted_ = true;
  }
  s->setup_.latencyFrames = std::max<std::uint32_t>(setup.latencyFrames, 16);
  if (setup.capture) {
    // Packets of a period (a cycle of a larger quantum gives several, a smaller one a shorter
    // packet); the queue holds the largest quantum the graph may run at (8192 frames at 48 kHz)
    // or what the caller asked for, whichever is more.
    const std::uint32_t period = s->setup_.latencyFrames;
    const std::uint64_t largest = 8192ull * setup.rate / 48000;
    const auto slots = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(setup.queueFrames, largest) / period + 2);
    s->queue_.init(setup.frameBytes, period, slots);
  } else {
    s->ringFrames_ = std::max<std::uint32_t>(setup.queueFrames, 16384);
    s->ring_.assign(static_cast<std::size_t>(s->ringFrames_) * setup.frameBytes, 0);
  }

  const std::string latency =
      std::to_string(s->setup_.latencyFrames) + "/" + std::to_string(setup.rate);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, setup.capture ? "Capture" : "Playback",
      PW_KEY_MEDIA_ROLE, "Game", PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_DONT_RECONNECT,
      "true", nullptr);
  if (!props) return fail("out of memory");
  if (!setup.target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, setup.target.c_str());
  if (setup.captureSink) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  // A route's capture and render sides run in the cycles of one driver, whatever devices they
  // are linked to: the render side is triggered from the capture's cycle.
  if (setup.capture || s->trigger_)
    pw_properties_set(props, PW_KEY_NODE_GROUP, conn->group_.c_str());
  // The program's name and process, as the sessions and the process capture read them.
  {
    Locked lock(*conn);
    const pw_properties* own = pw_context_get_properties(conn->context());
    for (const char* key : {PW_KEY_APP_NAME, PW_KEY_APP_PROCESS_ID, PW_KEY_APP_PROCESS_BINARY,
                            PW_KEY_APP_PROCESS_USER, PW_KEY_APP_PROCESS_HOST})
      if (const char* value = own ? pw_properties_get(own, key) : nullptr)
        pw_properties_set(props, key, value);
  }

  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* self, pw_stream_state old, pw_stream_state state, const char* text) {
      Stream::onStateChanged(self, old, state, text);
    };
    e.process = &Stream::onProcess;
    return e;
  }();

  Locked lock(*conn);
  s->stream_ = pw_stream_new(conn->core(), setup.name.c_str(), props);
  if (!s->stream_) return fail("cannot create the stream");
  s->listener_ = std::make_unique<spa_hook>();
  pw_stream_add_listener(s->stream_, s->listener_.get(), &events, s.get());

  spa_audio_info_raw info{};
  info.format = static_cast<spa_audio_format>(setup.format);
  info.rate = setup.rate;
  info.channels = setup.channels;
  channelPositions(setup.channelMask, setup.channels, info.position);
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  if (s->trigger_) {
    s->triggerFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->triggerFd_ < 0) return fail("cannot create the stream's trigger");
    struct Add {
      Stream* s;
    } add{s.get()};
    conn->runInDataLoop(
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) -> int {
          Stream* self = static_cast<Add*>(data)->s;
          self->triggerSource_ = pw_loop_add_io(self->conn_->dataLoop(), self->triggerFd_,
                                                SPA_IO_IN, false, &Stream::onTrigger, self);
          return 0;
        },
        &add);
    if (!s->triggerSource_) return fail("cannot watch the stream's trigger");
  }
  auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
      PW_STREAM_FLAG_INACTIVE | PW_STREAM_FLAG_DONT_RECONNECT);
  if (s->trigger_) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_TRIGGER);
  if (pw_stream_connect(s->stream_, setup.capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                        PW_ID_ANY, flags, params, 1) < 0)
    return fail("the PipeWire server refused the stream");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (s->state_ != PW_STREAM_STATE_PAUSED && s->state_ != PW_STREAM_STATE_STREAMING &&
         !s->failed_.load() && conn->connected() && conn->waitUntil(deadline)) {
  }
  if (s->failed_.load() || !conn->connected())
    return fail("the PipeWire server refused the stream");
  if (s->state_ != PW_STREAM_STATE_PAUSED && s->state_ != PW_STREAM_STATE_STREAMING)
    return fail("the PipeWire server did not set up the stream in time");
  return s;
}

Stream::~Stream() {
  if (!conn_) return;
  if (counted_) conn_->captures_.fetch_sub(1, std::memory_order_acq_rel);
  conn_->removeCycleListener(this);
  if (trigger_) conn_->forgetTrigger(this);
  // The trigger goes first: a trigger still pending would otherwise reach the destroyed stream.
  if (triggerSource_) {
    conn_->runInDataLoop(
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) -> int {
          auto* self = static_cast<Stream*>(data);
          pw_loop_destroy_source(self->conn_->dataLoop(), self->triggerSource_);
          return 0;
        },
        this);
  }
  if (triggerFd_ >= 0) ::close(triggerFd_);
  {
    Locked lock(*conn_);
    if (stream_) pw_stream_destroy(stream_);  // its listener goes with it
  }
  // For benchmarks, as the pulse streams write it: the cycles that the ring could not fill.
  if (const char* path = std::getenv("KORVANE_AUDIO_STATS"); path && *path && !setup_.capture)
    if (FILE* f = std::fopen(path, "ae")) {
      std::fprintf(f, "playback underflows %llu\n",
                   static_cast<unsigned long long>(shortCycles_.load(std::memory_order_relaxed)));
      std::fclose(f);
    }
}

void Stream::onTrigger(void* self, int fd, std::uint32_t) {
  auto* s = static_cast<Stream*>(self);
  // One read takes the whole count (and a second would only find it empty).
  std::uint64_t v;
  [[maybe_unused]] const ssize_t n = ::read(fd, &v, sizeof v);
  s->triggerHere();
}

void Stream::triggerHere() {
  // Not yet (or no longer) run by the graph: the frames wait in the ring for the next cycle.
  if (!streaming_.load(std::memory_order_acquire) || !started_.load(std::memory_order_acquire))
    return;
  pw_stream_trigger_process(stream_);
}

void Stream::cycleBegun(std::uint32_t frames, std::uint32_t rate, std::int64_t ns) {
  if (ns > 0) captureCycleNs_.store(ns, std::memory_order_relaxed);
  // The capture's cycle is the quantum this cycle plays (at this stream's rate).
  if (frames && rate)
    nextCycle_.store(static_cast<std::uint32_t>(
                         (static_cast<std::uint64_t>(frames) * setup_.rate + rate / 2) / rate),
                     std::memory_order_release);
  // Not told to play in the cycle before (the client wrote too little, or too late): this
  // cycle plays what the ring holds at once, so that the graph is held up for a cycle at most.
  // Before the stream has played at all, a ring short of the quantum waits for the client's
  // write instead (played at once, the first cycle had only the prefill and ran short).
  const bool told = triggered_.exchange(false, std::memory_order_acq_rel);
  if (!told && (cycles_.load(std::memory_order_acquire) > 0 || ringFill() >= nextQuantum()))
    armTrigger();
}

void Stream::captureTaken() {
  // The cycle's quantum is queued before the client wrote what this cycle's capture became:
  // those frames are a cycle old (a late write, or a cycle played from the ring). They are let
  // go at the next play, and the client writes the quantum afresh.
  const std::uint32_t fill = ringFill();
  const std::uint32_t next = nextQuantum();
  // (Not while the quantum changes: the ring then holds what the previous quantum asked for.)
  if (!triggered_.load(std::memory_order_acquire) && lateFrames_.load() == 0 &&
      next == cycleFrames() && fill >= next + setup_.latencyFrames / 4)
    lateFrames_.store(fill - setup_.latencyFrames / 4, std::memory_order_release);
  notify();
}

void Stream::armTrigger() {
  if (triggered_.exchange(true, std::memory_order_acq_rel)) return;
  // Armed by the thread that runs the data loop while it waits: the cycle plays as it goes back
  // to its wait, as it would through the loop, without the signal's three system calls.
  if (!conn_->deferTrigger(this)) signalTrigger();
}

void Stream::signalTrigger() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(triggerFd_, &one, sizeof one);
}

void Stream::onStateChanged(void* self, int, int state, const char*) {
  auto* s = static_cast<Stream*>(self);
  const int before = s->state_;
  s->state_ = state;
  const bool streaming = state == PW_STREAM_STATE_STREAMING;
  // Once the graph no longer runs the stream, no trigger that passed before is still running when
  // the server goes on to take the stream down.
  if (s->streaming_.exchange(streaming, std::memory_order_acq_rel) && !streaming && s->trigger_)
    s->conn_->syncDataThread();
  // An error, or a connected stream that the graph has let go (its device was removed).
  if (state == PW_STREAM_STATE_ERROR ||
      (state == PW_STREAM_STATE_UNCONNECTED && before != PW_STREAM_STATE_UNCONNECTED)) {
    s->failed_.store(true, std::memory_order_release);
    s->notify();
  }
  s->conn_->signal();
}

bool Stream::lost() const { return failed_.load(std::memory_order_acquire) || !conn_->connected(); }

bool Stream::setActive(bool active) {
  if (lost()) return false;
  Locked lock(*conn_);
  if (pw_stream_set_active(stream_, active) < 0) return false;
  playing_.store(active, std::memory_order_release);
  return true;
}

bool Stream::start() {
  if (trigger_ && !conn_->addCycleListener(this)) return false;
  const std::uint64_t cycles = cycles_.load(std::memory_order_acquire);
  started_.store(true, std::memory_order_release);
  if (!setActive(true)) {
    stop();
    return false;
  }
  // A started stream moves audio from its first cycle on, as a started device does: that cycle
  // is waited for (a few milliseconds; at most 100).
  // (A route's render side first plays once the client has written.)
  for (int i = 0;
       i < 100 && !trigger_ && cycles_.load(std::memory_order_acquire) == cycles && !lost(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}
bool Stream::stop() {
  // No trigger runs once the listener is gone: removing it waits for the data thread.
  started_.store(false, std::memory_order_release);
  if (trigger_) conn_->removeCycleListener(this);
  return setActive(false);
}

void Stream::packetTaken() {
  if (queue_.nextFrames() == 0) conn_->captureTaken();
}

void Stream::setNotify(HANDLE event) { event_.store(event, std::memory_order_release); }

void Stream::notify() {
  if (HANDLE e = event_.load(std::memory_order_acquire)) SetEvent(e);
}

void Stream::onProcess(void* self) {
  auto* s = static_cast<Stream*>(self);
  if (s->setup_.capture)
    s->processCapture();
  else
    s->processRender();
}

void Stream::processCapture() {
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  if (!b) return;
  pw_time t{};
  const bool timed = pw_stream_get_time_n(stream_, &t, sizeof t) == 0 && t.rate.denom != 0;
  const std::uint32_t rate = setup_.rate;
  std::uint32_t delay = 0;
  if (timed && t.delay > 0)
    delay = static_cast<std::uint32_t>(t.delay * rate * t.rate.num / t.rate.denom);
  delayFrames_.store(delay, std::memory_order_relaxed);
  const std::int64_t cycleNs = timed && t.now > 0 ? t.now : monotonicNs();
  spa_data& d = b->buffer->datas[0];
  // A route's render side hears of the cycle before the client can see its packet: the client
  // may take it and write what it became before this callback has returned, and that write must
  // find the cycle begun (else it would count as the previous cycle's, and the cycle not play).
  bool told = false;
  if (d.data && d.chunk) {
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    const std::uint32_t frames = size / setup_.frameBytes;
    // The first frame left the device the graph's delay before the cycle began.
    std::uint64_t stamp = 0;
    if (timed && t.now > 0) {
      const std::int64_t ns =
          t.now - static_cast<std::int64_t>(delay) * 1000000000 / static_cast<std::int64_t>(rate);
      stamp = ns > 0 ? static_cast<std::uint64_t>(ns) / 100 : 0;
    }
    if (frames > 0) {
      cycleFrames_.store(frames, std::memory_order_relaxed);
      conn_->cycleRan(frames, rate, cycleNs);
      told = true;
      queue_.push(static_cast<const std::uint8_t*>(d.data) + offset, frames, stamp, rate,
                  stamp ? 0 : AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR);
      queue_.endPacket();
    }
  }
  if (!told) conn_->cycleRan(cycleFrames(), rate, cycleNs);
  pw_stream_queue_buffer(stream_, b);
  cycles_.fetch_add(1, std::memory_order_release);
  notify();
}

std::uint32_t Stream::ringFill() const {
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  const std::uint64_t r = read_.load(std::memory_order_acquire);
  return static_cast<std::uint32_t>(w > r ? w - r : 0);
}

void Stream::processRender() {
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  if (!b) return;
  pw_time t{};
  const bool timed = pw_stream_get_time_n(stream_, &t, sizeof t) == 0 && t.rate.denom != 0;
  const std::uint32_t fb = setup_.frameBytes;
  spa_data& d = b->buffer->datas[0];
  if (!d.data || !d.chunk) {
    pw_stream_queue_buffer(stream_, b);
    return;
  }
  const std::uint32_t room = d.maxsize / fb;
  std::uint32_t want = b->requested ? static_cast<std::uint32_t>(b->requested) : cycleFrames();
  if (want == 0) want = setup_.latencyFrames;
  // A route's render side plays its capture's quantum. The graph's request lags a quantum change
  // by a cycle or more there; a buffer of the old, larger quantum would be padded with silence and
  // then held by the device's side for as many cycles as it lasts (a gap of tens of ms where the
  // quantum falls), one of the old, smaller quantum would run short where it rises.
  if (const std::uint32_t quantum = nextCycle_.load(std::memory_order_acquire); trigger_ && quantum)
    want = quantum;
  want = std::min(want, room);

  const std::uint64_t w = written_.load(std::memory_order_acquire);
  // A route's render side found a cycle behind: the older frames go first.
  const std::uint64_t late = lateFrames_.exchange(0, std::memory_order_acq_rel);
  const std::uint64_t r = std::min(read_.load(std::memory_order_relaxed) + late, w);
  const std::uint32_t have = static_cast<std::uint32_t>(std::min<std::uint64_t>(w - r, want));
  auto* out = static_cast<std::uint8_t*>(d.data);
  std::uint32_t done = 0;
  while (done < have) {
    const std::uint32_t at = static_cast<std::uint32_t>((r + done) % ringFrames_);
    const std::uint32_t n = std::min(have - done, ringFrames_ - at);
    std::memcpy(out + static_cast<std::size_t>(done) * fb,
                ring_.data() + static_cast<std::size_t>(at) * fb, static_cast<std::size_t>(n) * fb);
    done += n;
  }
  if (have < want) {
    std::memset(out + static_cast<std::size_t>(have) * fb, 0,
                static_cast<std::size_t>(want - have) * fb);
    if (playing_.load(std::memory_order_relaxed))
      shortCycles_.fetch_add(1, std::memory_order_relaxed);
  }
  d.chunk->offset = 0;
  d.chunk->stride = static_cast<std::int32_t>(fb);
  d.chunk->size = want * fb;
  b->size = want;

  // The quantum fell (outside a route): what was queued for the larger one is now latency. The
  // oldest of it is let go, down to the next quantum and a quarter period, so that the queue
  // follows the quantum at once (one skip, instead of the excess played out at the old latency).
  std::uint64_t skip = 0;
  const std::uint32_t before = cycleFrames();
  if (before > want && !trigger_) {
    const std::uint64_t left = w - r - have;
    const std::uint64_t keep = want + setup_.latencyFrames / 4;
    if (left > keep) skip = left - keep;
  }

  std::uint32_t delay = 0;
  if (timed && t.delay > 0)
    delay = static_cast<std::uint32_t>(t.delay * setup_.rate * t.rate.num / t.rate.denom);
  delayFrames_.store(delay, std::memory_order_relaxed);
  const std::uint32_t seq = timeSeq_.load(std::memory_order_relaxed);
  timeSeq_.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  cycle_.read.store(r, std::memory_order_relaxed);
  cycle_.have.store(have, std::memory_order_relaxed);
  cycle_.want.store(want, std::memory_order_relaxed);
  cycle_.skip.store(skip, std::memory_order_relaxed);
  cycle_.delay.store(delay, std::memory_order_relaxed);
  // A route's render side plays in its capture's cycle, whose time the capture has; the time it
  // reports itself there is a cycle old.
  std::int64_t cycleNs = timed && t.now > 0 ? t.now : monotonicNs();
  if (trigger_)
    if (const std::int64_t ns = captureCycleNs_.load(std::memory_order_relaxed); ns > 0)
      cycleNs = ns;
  cycle_.ns.store(cycleNs, std::memory_order_relaxed);
  cycle_.valid.store(true, std::memory_order_relaxed);
  timeSeq_.store(seq + 2, std::memory_order_release);

  read_.store(r + have + skip, std::memory_order_release);
  cycleFrames_.store(want, std::memory_order_relaxed);
  cycles_.fetch_add(1, std::memory_order_release);
  pw_stream_queue_buffer(stream_, b);
  // Triggered: the client hears of the next cycle from its capture instead.
  if (!trigger_) notify();
}

std::uint32_t Stream::nextQuantum() const {
  // A route's render side plays at its capture's quantum, known before it plays.
  std::uint32_t next = trigger_ ? nextCycle_.load(std::memory_order_acquire) : 0;
  if (next == 0) next = cycleFrames();
  return next ? next : setup_.latencyFrames;
}

std::uint32_t Stream::padding() const {
  const std::uint32_t period = setup_.latencyFrames;
  const std::uint32_t next = nextQuantum();
  const std::uint64_t ahead = static_cast<std::uint64_t>(ringFill()) + period;
  const std::uint64_t behind = next + lateFrames_.load(std::memory_order_acquire);
  return ahead > behind ? static_cast<std::uint32_t>(ahead - behind) : 0;
}

bool Stream::write(const void* data, std::uint32_t frames) {
  if (lost()) return false;
  const std::uint32_t fb = setup_.frameBytes;
  const std::uint64_t w = written_.load(std::memory_order_relaxed);
  const std::uint64_t r = read_.load(std::memory_order_acquire);
  if (frames > ringFrames_ - (w - r)) return false;
  const auto* src = static_cast<const std::uint8_t*>(data);
  std::uint32_t done = 0;
  while (done < frames) {
    const std::uint32_t at = static_cast<std::uint32_t>((w + done) % ringFrames_);
    const std::uint32_t n = std::min(frames - done, ringFrames_ - at);
    std::uint8_t* dst = ring_.data() + static_cast<std::size_t>(at) * fb;
    if (src)
      std::memcpy(dst, src + static_cast<std::size_t>(done) * fb, static_cast<std::size_t>(n) * fb);
    else
      std::memset(dst, 0, static_cast<std::size_t>(n) * fb);
    done += n;
  }
  written_.store(w + frames, std::memory_order_release);
  // Not yet the next quantum and a quarter period: the caller is asked for more at once.
  if (padding() < setup_.latencyFrames + setup_.latencyFrames / 4) {
    notify();
  } else if (trigger_) {
    armTrigger();
  }
  return true;
}

bool Stream::position(std::uint64_t* frames, std::uint64_t* qpc) const {
  for (int tries = 0; tries < 16; ++tries) {
    const std::uint32_t s1 = timeSeq_.load(std::memory_order_acquire);
    if (s1 & 1u) continue;
    const auto read = static_cast<double>(cycle_.read.load(std::memory_order_relaxed));
    const auto have = static_cast<double>(cycle_.have.load(std::memory_order_relaxed));
    const auto want = static_cast<double>(cycle_.want.load(std::memory_order_relaxed));
    const auto skip = static_cast<double>(cycle_.skip.load(std::memory_order_relaxed));
    const auto delay = static_cast<double>(cycle_.delay.load(std::memory_order_relaxed));
    const std::int64_t at = cycle_.ns.load(std::memory_order_relaxed);
    const bool valid = cycle_.valid.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (timeSeq_.load(std::memory_order_relaxed) != s1) continue;
    if (!valid) return false;
    const std::int64_t now = monotonicNs();
    // Frames of the device's time since the latest cycle's first frame reached it: that cycle
    // played its ring frames, then silence for what the ring lacked; the ring frames after them
    // (past what a falling quantum let go) follow from the next cycle on.
    const double since =
        playing_.load(std::memory_order_relaxed)
            ? static_cast<double>(std::max<std::int64_t>(now - at, 0)) * 1e-9 * setup_.rate
            : 0.0;
    const double e = since - delay;
    double played = read + e;
    if (e >= want)
      played = read + have + skip + (e - want);
    else if (e >= have)
      played = read + have + skip;
    const double written = static_cast<double>(written_.load(std::memory_order_relaxed));
    *frames = static_cast<std::uint64_t>(std::clamp(played, 0.0, written));
    *qpc = static_cast<std::uint64_t>(now / 100);
    return true;
  }
  return false;
}

}  // namespace korvane::audio::pipewire
