#include "platform/audio/pulse_process_mixer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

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

bool ProcessMixer::open() {
  std::vector<SinkInputEntry> inputs;
  if (!conn_->sinkInputs(inputs)) return false;
  pa_threaded_mainloop_lock(conn_->loop());
  for (auto& in : inputs) consider(in);
  conn_->addSinkInputListener(this, [this](std::uint32_t idx, bool removed) {
    if (removed) return;  // its stream ends by itself
    pa_operation* op = pa_context_get_sink_input_info(
        conn_->context(), idx,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
          if (eol || !i) return;
          SinkInputEntry e;
          e.index = i->index;
          e.sink = i->sink;
          const char* v =
              i->proplist ? pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
          e.pid = v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
          static_cast<ProcessMixer*>(ud)->consider(e);
        },
        this);
    if (op) pa_operation_unref(op);
  });
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn_->loop());
  timer_ = api->time_new(api, nullptr, &ProcessMixer::onTimer, this);
  pa_threaded_mainloop_unlock(conn_->loop());
  return timer_ != nullptr;
}

void ProcessMixer::close() {
  pa_threaded_mainloop_lock(conn_->loop());
  conn_->removeSinkInputListener(this);
  closing_ = true;
  if (timer_) pa_threaded_mainloop_get_api(conn_->loop())->time_free(timer_);
  timer_ = nullptr;
  sources_.clear();  // streams are disconnected under the lock
  pa_threaded_mainloop_unlock(conn_->loop());
}

void ProcessMixer::setRunning(bool on) {
  pa_threaded_mainloop_lock(conn_->loop());
  running_ = on;
  for (auto& s : sources_) {
    s->fill = 0;
    s->primed = false;
  }
  if (on) {
    last_ = monotonicNow100ns();
    carry_ = 0;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn_->loop());
    timeval tv;
    api->time_restart(timer_, pa_timeval_add(pa_gettimeofday(&tv), tickUsec()));
  }
  pa_threaded_mainloop_unlock(conn_->loop());
}

void ProcessMixer::setNotify(std::function<void()> fn) {
  pa_threaded_mainloop_lock(conn_->loop());
  notify_ = std::move(fn);
  pa_threaded_mainloop_unlock(conn_->loop());
}

bool ProcessMixer::matches(const SinkInputEntry& in) const {
  // This program's own streams are never heard, in either mode: a mix that captures everything
  // but a game must not record itself (the simulated world behaves the same).
  if (in.pid != 0 && in.pid == static_cast<std::uint32_t>(::getpid())) return false;
  if (in.pid == 0) return !include_;
  return inProcessTree(in.pid, pid_) == include_;
}

void ProcessMixer::consider(const SinkInputEntry& in) {
  if (closing_ || !matches(in) || watched_.count(in.index)) return;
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
  setup.waitReady = false;  // the lock is held here
  auto src = std::make_unique<Source>();
  Source* raw = src.get();
  raw->fifo.assign(capacity() * spec_.channels, 0.0f);
  int err = 0;
  raw->stream = CaptureStream::open(
      conn_, setup,
      [this, raw](const void* data, std::uint32_t frames, std::uint64_t) {
        append(*raw, data, frames);
      },
      &err);
  if (!raw->stream) return;
  // A stream whose sink input ended (or that failed) is dropped at the next tick; that ends
  // nothing else.
  raw->stream->setEndHandler([raw](StreamEnd) { raw->ended = true; });
  watched_.insert(in.index);
  sources_.push_back(std::move(src));
}

void ProcessMixer::append(Source& s, const void* data, std::uint32_t frames) {
  if (!running_) return;
  const std::size_t ch = spec_.channels;
  const std::size_t cap = capacity();
  const auto* in = static_cast<const float*>(data);
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (s.fill == cap) {  // far behind: drop the oldest frame
      std::memmove(s.fifo.data(), s.fifo.data() + ch, (cap - 1) * ch * sizeof(float));
      --s.fill;
    }
    for (std::size_t c = 0; c < ch; ++c) s.fifo[s.fill * ch + c] = in ? in[i * ch + c] : 0.0f;
    ++s.fill;
  }
}

void ProcessMixer::onTimer(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* ud) {
  auto* self = static_cast<ProcessMixer*>(ud);
  self->tick();
  if (self->running_) {
    timeval tv;
    api->time_restart(e, pa_timeval_add(pa_gettimeofday(&tv), self->tickUsec()));
  }
}

void ProcessMixer::tick() {
  if (pa_context_get_state(conn_->context()) != PA_CONTEXT_READY) {
    lost_.store(true, std::memory_order_release);
    if (notify_) notify_();
    return;
  }
  for (auto it = sources_.begin(); it != sources_.end();) {
    if ((*it)->ended) {
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
  if (!running_) return;
  std::uint64_t now = monotonicNow100ns();
  std::uint64_t due100 = (now - last_) * spec_.rate + carry_;
  last_ = now;
  std::size_t frames = static_cast<std::size_t>(due100 / 10000000ull);
  carry_ = due100 % 10000000ull;
  const std::size_t ch = spec_.channels;
  const std::size_t maxFrames = mix_.size() / ch;
  while (frames > 0) {
    std::size_t n = std::min(frames, maxFrames);
    std::fill(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(n * ch), 0.0f);
    for (auto& s : sources_) {
      if (!s->primed && s->fill >= n + period_) s->primed = true;
      if (!s->primed) continue;
      std::size_t k = std::min(s->fill, n);
      for (std::size_t i = 0; i < k * ch; ++i) mix_[i] += s->fifo[i];
      std::memmove(s->fifo.data(), s->fifo.data() + k * ch, (s->fill - k) * ch * sizeof(float));
      s->fill -= k;
      if (k < n) s->primed = false;
      // Keep the lag bounded: a source that runs ahead of the clock loses its oldest frames.
      std::size_t keep = 3 * static_cast<std::size_t>(period_);
      if (s->fill > keep) {
        std::size_t drop = s->fill - keep;
        std::memmove(s->fifo.data(), s->fifo.data() + drop * ch, keep * ch * sizeof(float));
        s->fill = keep;
      }
    }
    std::uint64_t first = now - static_cast<std::uint64_t>(frames) * 10000000ull / spec_.rate -
                          static_cast<std::uint64_t>(period_) * 10000000ull / spec_.rate;
    queue_.push(mix_.data(), static_cast<std::uint32_t>(n), first, spec_.rate, 0);
    frames -= n;
  }
  if (notify_) notify_();
}

}  // namespace korvane::audio::pulse
