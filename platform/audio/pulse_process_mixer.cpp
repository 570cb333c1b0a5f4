#include "platform/audio/pulse_process_mixer.h"

#include <unistd.h>

#include <pulse/rtclock.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace korvane::audio::pulse {

bool inProcessTree(std::uint32_t pid, std::uint32_t root) {
  for (int depth = 0; pid > 1 && depth < 256; ++depth) {
    if (pid == root) return true;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    auto close = line.rfind(')');  // the command name may hold blanks and brackets
    if (close == std::string::npos) return false;
    char state = 0;
    unsigned parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %u", &state, &parent) != 2) return false;
    pid = parent;
  }
  return pid == root && root != 0;
}

ProcessMixer::ProcessMixer(std::shared_ptr<Connection> events, std::shared_ptr<Connection> streams,
                           std::shared_ptr<MonitorStreams> monitors, std::uint32_t pid,
                           bool include, pa_sample_spec spec, std::uint32_t periodFrames,
                           std::uint32_t bufferFrames)
    : events_(std::move(events)),
      conn_(std::move(streams)),
      monitors_(monitors ? std::move(monitors) : std::make_shared<MonitorStreams>()),
      pid_(pid),
      include_(include),
      spec_(spec),
      period_(periodFrames) {
  // A packet holds a whole mix (up to four periods), so that what a mix emits is handed over at
  // once: frames of a mix kept back until the next ones fill a period would reach the capture up
  // to a period late, by an amount that wanders as the mixes' lengths beat against the period.
  queue_.init(static_cast<std::uint32_t>(pa_frame_size(&spec_)), period_ * 4,
              std::max<std::uint32_t>(bufferFrames, spec_.rate / 5) / period_ + 4);
  mix_.assign(static_cast<std::size_t>(period_) * 4 * spec_.channels, 0.0f);
}

bool ProcessMixer::open() {
  std::vector<SinkInputEntry> inputs;
  if (!events_->sinkInputs(inputs)) return false;
  for (auto& in : inputs) consider(in);
  conn_->lock();
  timer_ = pa_context_rttime_new(conn_->context(), PA_USEC_INVALID, &ProcessMixer::onTimer, this);
  conn_->unlock();
  if (!timer_) return false;
  // Runs on the shared loop's thread, with its lock held.
  events_->addSinkInputListener(this, [this](std::uint32_t idx, bool removed) {
    if (removed) return;  // its stream ends by itself
    pa_operation* op = pa_context_get_sink_input_info(
        events_->context(), idx,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
          auto* self = static_cast<ProcessMixer*>(ud);
          if (eol || !i) return;
          SinkInputEntry e;
          e.index = i->index;
          e.sink = i->sink;
          const char* v =
              i->proplist ? pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
          e.pid = v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
          self->consider(e);
        },
        this);
    if (!op) return;
    // Finished queries are let go here; close() cancels the rest, so none calls back later.
    for (auto it = lookups_.begin(); it != lookups_.end();) {
      if (pa_operation_get_state(*it) != PA_OPERATION_RUNNING) {
        pa_operation_unref(*it);
        it = lookups_.erase(it);
      } else {
        ++it;
      }
    }
    lookups_.insert(op);
  });
  return true;
}

void ProcessMixer::close() {
  events_->removeSinkInputListener(this);
  events_->lock();
  for (pa_operation* op : lookups_) {
    pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  lookups_.clear();
  events_->unlock();
  conn_->lock();
  closing_ = true;
  if (timer_) conn_->api()->time_free(timer_);
  timer_ = nullptr;
  dueNs_.store(0, std::memory_order_relaxed);
  std::vector<std::unique_ptr<Source>> gone = std::move(sources_);
  sources_.clear();
  for (auto& s : gone) s->stream->removeFeed(&s->feed);
  conn_->unlock();
  gone.clear();  // each stream takes the lock to disconnect
}

void ProcessMixer::setRunning(bool on) {
  conn_->lock();
  running_ = on;
  // What a shared stream delivered while this mixer was stopped was not taken: it is not counted.
  for (auto& s : sources_) {
    s->frames.clear();
    s->feed.received = 0;
  }
  if (on) {
    last_ = monotonicNow100ns();
    carry_ = 0;
    restartTimer();
  }
  conn_->unlock();
  conn_->wakeUp();
}

void ProcessMixer::setNotify(std::function<void()> fn) {
  conn_->lock();
  notify_ = std::move(fn);
  conn_->unlock();
}

std::chrono::steady_clock::time_point ProcessMixer::nextMixDue() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(dueNs_.load(std::memory_order_relaxed)));
}

void ProcessMixer::restartTimer() {
  // The mixes fall on a beat of whole periods of the monotonic clock, the same for every mixer of
  // a rate: those that share a connection mix in one turn of its loop. A mix that came late is
  // followed by the next beat.
  const pa_usec_t tick = std::max<pa_usec_t>(tickUsec(), 1);
  const pa_usec_t due = (pa_rtclock_now() / tick + 1) * tick;
  // A thread that runs the loop for the mix mixes when due itself (mixIfDue): the loop's timer
  // would run before the loop reads what the server sent, and so mix a period late.
  pa_context_rttime_restart(conn_->context(), timer_,
                            pumpedMix_.load(std::memory_order_relaxed) ? PA_USEC_INVALID : due);
  // The loop's monotonic clock is the steady clock's.
  dueNs_.store(static_cast<std::int64_t>(due) * 1000, std::memory_order_relaxed);
}

void ProcessMixer::setPumpedMix(bool on) {
  conn_->lock();
  pumpedMix_.store(on, std::memory_order_relaxed);
  if (running_ && timer_) restartTimer();
  conn_->unlock();
}

void ProcessMixer::mixIfDue() {
  conn_->lock();
  const std::int64_t due = dueNs_.load(std::memory_order_relaxed);
  if (running_ && timer_ && due != 0 &&
      std::chrono::steady_clock::now().time_since_epoch().count() >= due) {
    tick();
    restartTimer();
  }
  std::vector<std::unique_ptr<Source>> ended = std::move(ended_);
  ended_.clear();
  conn_->unlock();
  ended.clear();  // each stream takes the lock to disconnect
}

bool ProcessMixer::matches(const SinkInputEntry& in) const {
  // This program's own streams are never heard, in either mode: a mix that captures everything
  // but a game must not record itself (the simulated world behaves the same).
  if (in.pid != 0 && in.pid == static_cast<std::uint32_t>(::getpid())) return false;
  if (in.pid == 0) return !include_;
  return inProcessTree(in.pid, pid_) == include_;
}

void ProcessMixer::consider(const SinkInputEntry& in) {
  if (!matches(in)) return;
  auto src = std::make_unique<Source>(spec_.channels, period_, maxBurst(), capacity());
  src->feed.frames = &src->frames;
  src->feed.running = &running_;
  conn_->lock();
  const bool taken = closing_ || !watched_.insert(in.index).second;
  // Another mixer on this connection that hears the sink input already records it.
  if (!taken) src->stream = monitors_->find(in.index, spec_, period_);
  const bool shared = src->stream != nullptr;
  if (!taken && !shared) src->stream = monitors_->add(in.index, spec_, period_);
  if (!taken) src->stream->addFeed(&src->feed);
  if (!taken && shared) sources_.push_back(std::move(src));
  conn_->unlock();
  if (taken || shared) return;  // src (if still here) lets its stream go with the lock let go
  StreamSetup setup;
  setup.spec = spec_;
  pa_channel_map_init_extend(&setup.map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
  setup.monitorSinkInput = in.index;
  setup.periodFrames = period_;
  setup.bufferFrames = period_ * 4;
  setup.streamName = "process loopback";
  // Streams run from the start (a stream still connecting cannot be corked or uncorked);
  // what they deliver while the client is stopped is dropped.
  setup.startCorked = false;
  setup.waitReady = false;
  setup.pulled = true;
  int err = 0;
  std::unique_ptr<CaptureStream> stream = CaptureStream::open(conn_, setup, &err);
  // A stream whose sink input ended (or that failed) is dropped at the next mix of each mixer
  // that hears it; that ends nothing else.
  MonitorStream* monitor = src->stream.get();
  if (stream) stream->setEndHandler([monitor](StreamEnd) { monitor->markEnded(); });
  conn_->lock();
  monitor->attach(std::move(stream));  // a stream that could not be opened counts as ended
  if (closing_)
    monitor->removeFeed(&src->feed);
  else
    sources_.push_back(std::move(src));
  conn_->unlock();
}  // a source refused while closing is disconnected here, with the lock let go

void ProcessMixer::onTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
  auto* self = static_cast<ProcessMixer*>(ud);
  self->tick();
  self->ended_.clear();  // in the loop's callbacks a stream disconnects without the lock
  if (self->running_)
    self->restartTimer();
  else
    self->dueNs_.store(0, std::memory_order_relaxed);
}

void ProcessMixer::tick() {
  if (pa_context_get_state(conn_->context()) != PA_CONTEXT_READY) {
    lost_.store(true, std::memory_order_release);
    if (notify_) notify_();
    return;
  }
  for (auto it = sources_.begin(); it != sources_.end();) {
    if ((*it)->stream->ended()) {
      (*it)->stream->removeFeed(&(*it)->feed);
      ended_.push_back(std::move(*it));
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
  // What arrived since the last mix; while stopped it is taken and dropped. The frames due since
  // the last mix: what a stream brings beyond them came in one piece.
  // A shared stream gives each mixer that hears it what it drained, whichever mixer drains it.
  const std::uint64_t elapsed = (monotonicNow100ns() - last_) * spec_.rate / 10000000ull;
  for (auto& s : sources_) s->stream->drain();
  for (auto& s : sources_) {
    const std::uint64_t got = std::exchange(s->feed.received, 0);
    if (running_) s->frames.noteDelivery(got, elapsed);
  }
  if (!running_) return;
  // Each stream runs on its sink's clock, which seldom keeps the steady clock's time: the mix
  // takes as many more frames as the slowest source that gives out frames says its stream
  // delivers (so that none runs dry for it), and a fast sink's surplus is heard instead of
  // piling up in its source until it is shed.
  double offset = 0.0;
  bool following = false;
  for (auto& s : sources_) {
    if (!s->frames.primed()) continue;
    offset = following ? std::min(offset, s->frames.clockOffset()) : s->frames.clockOffset();
    following = true;
  }
  std::uint64_t now = monotonicNow100ns();
  const double due = static_cast<double>(now - last_) * spec_.rate * (1.0 + offset) / 1e7 + carry_;
  last_ = now;
  std::size_t frames = static_cast<std::size_t>(due);
  carry_ = due - static_cast<double>(frames);
  const std::size_t ch = spec_.channels;
  const std::size_t maxFrames = mix_.size() / ch;
  while (frames > 0) {
    std::size_t n = std::min(frames, maxFrames);
    std::fill(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(n * ch), 0.0f);
    for (auto& s : sources_) s->frames.mixInto(mix_.data(), n);
    std::uint64_t first = now - static_cast<std::uint64_t>(frames) * 10000000ull / spec_.rate -
                          static_cast<std::uint64_t>(period_) * 10000000ull / spec_.rate;
    queue_.push(mix_.data(), static_cast<std::uint32_t>(n), first, spec_.rate, 0);
    queue_.endPacket();
    frames -= n;
  }
  if (notify_) notify_();
}

}  // namespace korvane::audio::pulse
