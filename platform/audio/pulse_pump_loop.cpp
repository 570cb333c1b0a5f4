#include "platform/audio/pulse_pump_loop.h"

#include <pulse/timeval.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace korvane::audio::pulse {

// The event sources. A freed source is marked dead and never called again; it is deleted after
// the turn, since a callback of the same turn may still hold it.
struct PumpLoop::Io {
  PumpLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t cb;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
  std::uint32_t ready = 0;  // the turn's epoll events for fd
};

struct PumpLoop::Timer {
  PumpLoop* loop;
  bool enabled = false;
  std::int64_t whenUsec = 0;  // wall clock, as libpulse gives the times of a loop not its own
  pa_time_event_cb_t cb;
  void* userdata;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct PumpLoop::Defer {
  PumpLoop* loop;
  bool enabled = false;
  pa_defer_event_cb_t cb;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

namespace {

using Io = PumpLoop::Io;
using Timer = PumpLoop::Timer;
using Defer = PumpLoop::Defer;

Io* io(pa_io_event* e) { return reinterpret_cast<Io*>(e); }
Timer* timer(pa_time_event* e) { return reinterpret_cast<Timer*>(e); }
Defer* defer(pa_defer_event* e) { return reinterpret_cast<Defer*>(e); }

std::int64_t wallNowUsec() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<std::int64_t>(pa_timeval_load(&now));
}

// Hang-up and error are reported whether asked for or not, as poll does.
std::uint32_t epollEvents(pa_io_event_flags_t f) {
  return ((f & PA_IO_EVENT_INPUT) ? EPOLLIN : 0u) | ((f & PA_IO_EVENT_OUTPUT) ? EPOLLOUT : 0u);
}

// What a source asked for of the events ready on its descriptor, hang-up and error always.
pa_io_event_flags_t ioFlags(std::uint32_t ready, pa_io_event_flags_t asked) {
  return static_cast<pa_io_event_flags_t>(
      ((ready & EPOLLIN) && (asked & PA_IO_EVENT_INPUT) ? PA_IO_EVENT_INPUT : 0) |
      ((ready & EPOLLOUT) && (asked & PA_IO_EVENT_OUTPUT) ? PA_IO_EVENT_OUTPUT : 0) |
      ((ready & EPOLLHUP) ? PA_IO_EVENT_HANGUP : 0) | ((ready & EPOLLERR) ? PA_IO_EVENT_ERROR : 0));
}

PumpLoop* loopOf(pa_mainloop_api* a) { return static_cast<PumpLoop*>(a->userdata); }

}  // namespace

std::unique_ptr<PumpLoop> PumpLoop::create() {
  std::unique_ptr<PumpLoop> loop(new PumpLoop());
  loop->wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->wakeFd_ < 0) return nullptr;
  loop->epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (loop->epollFd_ < 0) return nullptr;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = loop->wakeFd_;
  if (epoll_ctl(loop->epollFd_, EPOLL_CTL_ADD, loop->wakeFd_, &wake) < 0) return nullptr;
  loop->ready_.resize(1);
  pa_mainloop_api& a = loop->api_;
  a.userdata = loop.get();

  a.io_new = [](pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                void* userdata) {
    PumpLoop* l = loopOf(api);
    l->io_.push_back(std::make_unique<Io>(Io{l, fd, events, cb, userdata}));
    l->watchDirty_ = true;
    l->changed();
    return reinterpret_cast<pa_io_event*>(l->io_.back().get());
  };
  a.io_enable = [](pa_io_event* e, pa_io_event_flags_t events) {
    if (io(e)->events == events) return;
    io(e)->events = events;
    io(e)->loop->watchDirty_ = true;
    io(e)->loop->changed();
  };
  a.io_free = [](pa_io_event* e) {
    Io* x = io(e);
    x->dead = true;
    x->loop->dirty_ = true;
    x->loop->watchDirty_ = true;
    x->loop->freedFds_.push_back(x->fd);
    if (x->destroy) x->destroy(&x->loop->api_, e, x->userdata);
    x->loop->changed();
  };
  a.io_set_destroy = [](pa_io_event* e, pa_io_event_destroy_cb_t cb) { io(e)->destroy = cb; };

  a.time_new = [](pa_mainloop_api* api, const timeval* tv, pa_time_event_cb_t cb, void* userdata) {
    PumpLoop* l = loopOf(api);
    l->timers_.push_back(std::make_unique<Timer>());
    Timer* t = l->timers_.back().get();
    t->loop = l;
    t->cb = cb;
    t->userdata = userdata;
    auto* e = reinterpret_cast<pa_time_event*>(t);
    l->api_.time_restart(e, tv);
    return e;
  };
  a.time_restart = [](pa_time_event* e, const timeval* tv) {
    Timer* t = timer(e);
    t->enabled = tv != nullptr;
    if (tv) t->whenUsec = static_cast<std::int64_t>(pa_timeval_load(tv));
    t->loop->changed();
  };
  a.time_free = [](pa_time_event* e) {
    Timer* t = timer(e);
    t->dead = true;
    t->enabled = false;
    t->loop->dirty_ = true;
    if (t->destroy) t->destroy(&t->loop->api_, e, t->userdata);
  };
  a.time_set_destroy = [](pa_time_event* e, pa_time_event_destroy_cb_t cb) {
    timer(e)->destroy = cb;
  };

  a.defer_new = [](pa_mainloop_api* api, pa_defer_event_cb_t cb, void* userdata) {
    PumpLoop* l = loopOf(api);
    l->defers_.push_back(std::make_unique<Defer>());
    Defer* d = l->defers_.back().get();
    d->loop = l;
    d->cb = cb;
    d->userdata = userdata;
    d->enabled = true;  // a new deferred event is enabled, as in libpulse's own loops
    ++l->enabledDefers_;
    l->changed();
    return reinterpret_cast<pa_defer_event*>(d);
  };
  a.defer_enable = [](pa_defer_event* e, int b) {
    Defer* d = defer(e);
    if (d->dead || d->enabled == (b != 0)) return;
    d->enabled = b != 0;
    if (d->enabled) {
      ++d->loop->enabledDefers_;
      d->loop->changed();
    } else {
      --d->loop->enabledDefers_;
    }
  };
  a.defer_free = [](pa_defer_event* e) {
    Defer* d = defer(e);
    if (d->enabled) --d->loop->enabledDefers_;
    d->enabled = false;
    d->dead = true;
    d->loop->dirty_ = true;
    if (d->destroy) d->destroy(&d->loop->api_, e, d->userdata);
  };
  a.defer_set_destroy = [](pa_defer_event* e, pa_defer_event_destroy_cb_t cb) {
    defer(e)->destroy = cb;
  };
  a.quit = [](pa_mainloop_api*, int) {};  // the connection's owner decides when the loop ends
  return loop;
}

PumpLoop::~PumpLoop() {
  // libpulse has freed its sources with the context; any left are let go without callbacks.
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PumpLoop::changed() {
  // Only a thread other than the sleeper can change a source while it polls (it holds the lock).
  if (polling_.load(std::memory_order_relaxed)) wakeUp();
}

void PumpLoop::wakeUp() {
  // Only a turn that sleeps, or one about to (it finds the wake pending), needs the descriptor:
  // a wake-up while nobody polls (an event signalled while its waiter sends a write) costs no
  // call. Pending is set before polling is looked at, and a turn sets polling before it looks at
  // pending (both sequentially consistent): one of the two sees the other.
  wakePending_.store(true);
  if (!polling_.load()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

std::int64_t PumpLoop::nextTimerUsec() const {
  std::int64_t next = -1;
  for (const auto& t : timers_)
    if (t->enabled && !t->dead && (next < 0 || t->whenUsec < next)) next = t->whenUsec;
  return next;
}

void PumpLoop::runDeferred() {
  // A few rounds: deferred work may queue more (a write that completes a message), but work
  // that stays enabled must not keep the turn from ending.
  for (int round = 0; round < 4 && enabledDefers_ > 0; ++round)
    for (std::size_t i = 0; i < defers_.size(); ++i) {
      Defer* d = defers_[i].get();
      if (d->enabled && !d->dead) d->cb(&api_, reinterpret_cast<pa_defer_event*>(d), d->userdata);
    }
}

void PumpLoop::runTimers() {
  if (timers_.empty()) return;
  const std::int64_t now = wallNowUsec();
  for (std::size_t i = 0; i < timers_.size(); ++i) {
    Timer* t = timers_[i].get();
    if (!t->enabled || t->dead || t->whenUsec > now) continue;
    t->enabled = false;  // a timer fires once; its callback may set it again
    timeval when{};
    pa_timeval_store(&when, static_cast<pa_usec_t>(t->whenUsec));
    t->cb(&api_, reinterpret_cast<pa_time_event*>(t), &when, t->userdata);
  }
}

void PumpLoop::runIo() {
  // In the order the sources were added, as a poll set would have them; a source added by a
  // callback of this turn was not watched and has nothing ready.
  for (std::size_t i = 0; i < io_.size(); ++i) {
    Io* x = io_[i].get();
    const std::uint32_t ready = x->ready;
    x->ready = 0;
    if (ready == 0 || x->dead) continue;
    const pa_io_event_flags_t flags = ioFlags(ready, x->events);
    if (flags == 0) continue;
    x->cb(&api_, reinterpret_cast<pa_io_event*>(x), x->fd, flags, x->userdata);
  }
}

void PumpLoop::syncWatched() {
  epollStale_ = false;
  std::vector<Watched> wanted;
  for (const auto& x : io_) {
    if (x->dead) continue;
    auto at =
        std::find_if(wanted.begin(), wanted.end(), [&](const Watched& w) { return w.fd == x->fd; });
    if (at == wanted.end())
      wanted.push_back({x->fd, epollEvents(x->events)});
    else
      at->events |= epollEvents(x->events);
  }
  auto set = [this](int op, const Watched& w) {
    epoll_event e{};
    e.events = w.events;
    e.data.fd = w.fd;
    return epoll_ctl(epollFd_, op, w.fd, &e);
  };
  auto freed = [this](int fd) {
    return std::find(freedFds_.begin(), freedFds_.end(), fd) != freedFds_.end();
  };
  for (const Watched& old : watched_) {
    const bool kept =
        std::any_of(wanted.begin(), wanted.end(), [&](const Watched& w) { return w.fd == old.fd; });
    // A descriptor that is gone may have been closed already (the kernel dropped it then).
    if (!kept || freed(old.fd)) set(EPOLL_CTL_DEL, old);
  }
  for (const Watched& w : wanted) {
    auto old = std::find_if(watched_.begin(), watched_.end(),
                            [&](const Watched& o) { return o.fd == w.fd; });
    if (old != watched_.end() && !freed(w.fd)) {
      if (old->events != w.events) set(EPOLL_CTL_MOD, w);
    } else if (set(EPOLL_CTL_ADD, w) < 0 && errno == EEXIST) {
      set(EPOLL_CTL_MOD, w);
    }
  }
  watched_ = std::move(wanted);
  freedFds_.clear();
  ready_.resize(watched_.size() + 1);
}

int PumpLoop::sleep(std::int64_t waitUsec) {
  const int capacity = static_cast<int>(ready_.size());
  if (!pwait2Missing_) {
    timespec ts{};
    if (waitUsec >= 0) {
      ts.tv_sec = static_cast<time_t>(waitUsec / 1000000);
      ts.tv_nsec = static_cast<long>(waitUsec % 1000000) * 1000;
    }
    const int r =
        epoll_pwait2(epollFd_, ready_.data(), capacity, waitUsec >= 0 ? &ts : nullptr, nullptr);
    if (r >= 0 || errno != ENOSYS) return r;
    pwait2Missing_ = true;
  }
  // Rounded up to whole milliseconds: a timer is never run early.
  const int ms = waitUsec < 0
                     ? -1
                     : static_cast<int>(std::min<std::int64_t>((waitUsec + 999) / 1000, 1 << 30));
  return epoll_wait(epollFd_, ready_.data(), capacity, ms);
}

void PumpLoop::collect() {
  if (!dirty_) return;
  dirty_ = false;
  std::erase_if(io_, [](const auto& x) { return x->dead; });
  std::erase_if(timers_, [](const auto& t) { return t->dead; });
  std::erase_if(defers_, [](const auto& d) { return d->dead; });
}

namespace {

// Turns without a change to the sources after which a turn sleeps through the epoll set.
constexpr int kStableTurns = 8;

std::uint32_t epollFromPoll(short revents) {
  return ((revents & POLLIN) ? EPOLLIN : 0u) | ((revents & POLLOUT) ? EPOLLOUT : 0u) |
         ((revents & POLLHUP) ? EPOLLHUP : 0u) | ((revents & (POLLERR | POLLNVAL)) ? EPOLLERR : 0u);
}

short pollFromEpoll(std::uint32_t events) {
  return static_cast<short>(((events & EPOLLIN) ? POLLIN : 0) |
                            ((events & EPOLLOUT) ? POLLOUT : 0));
}

}  // namespace

void PumpLoop::buildPollSet() {
  fds_.clear();
  polled_.clear();
  fds_.push_back({wakeFd_, POLLIN, 0});
  for (const auto& x : io_) {
    if (x->dead) continue;
    fds_.push_back({x->fd, pollFromEpoll(epollEvents(x->events)), 0});
    polled_.push_back(x.get());
  }
}

int PumpLoop::pollSleep(std::int64_t waitUsec) {
  timespec ts{};
  if (waitUsec >= 0) {
    ts.tv_sec = static_cast<time_t>(waitUsec / 1000000);
    ts.tv_nsec = static_cast<long>(waitUsec % 1000000) * 1000;
  }
  return ::ppoll(fds_.data(), fds_.size(), waitUsec >= 0 ? &ts : nullptr, nullptr);
}

bool PumpLoop::takePolled() {
  if (fds_[0].revents) {
    std::uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
  }
  bool any = false;
  for (std::size_t i = 0; i < polled_.size(); ++i)
    if (fds_[i + 1].revents && !polled_[i]->dead) {
      polled_[i]->ready = epollFromPoll(fds_[i + 1].revents);
      any = true;
    }
  return any;
}

bool PumpLoop::takeReady(int count) {
  bool any = false;
  for (int i = 0; i < count; ++i) {
    const epoll_event& e = ready_[static_cast<std::size_t>(i)];
    if (e.data.fd == wakeFd_) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
      continue;
    }
    // Sources that the callbacks of the turn may free are marked here and called in runIo.
    for (const auto& x : io_)
      if (x->fd == e.data.fd && !x->dead) {
        x->ready = e.events;
        any = true;
      }
  }
  return any;
}

void PumpLoop::runTurn(int timeoutUsec, std::mutex& lock) {
  runDeferred();
  collect();
  if (watchDirty_) {
    watchDirty_ = false;
    epollStale_ = true;
    stableTurns_ = 0;
  } else if (stableTurns_ < kStableTurns) {
    ++stableTurns_;
  }
  const bool throughEpoll = stableTurns_ >= kStableTurns;
  if (throughEpoll && epollStale_) syncWatched();
  if (!throughEpoll) buildPollSet();

  std::int64_t wait = timeoutUsec;
  if (const std::int64_t next = nextTimerUsec(); next >= 0) {
    const std::int64_t due = std::max<std::int64_t>(next - wallNowUsec(), 0);
    if (wait < 0 || due < wait) wait = due;
  }
  if (enabledDefers_ > 0) wait = 0;

  polling_.store(true);
  if (wakePending_.exchange(false)) wait = 0;
  lock.unlock();
  const int r = throughEpoll ? sleep(wait) : pollSleep(wait);
  lock.lock();
  // In this order: a wake-up after the clear either finds polling still set (and writes the
  // descriptor, which the next turn reads) or stays pending for the next turn.
  wakePending_.store(false);
  polling_.store(false);

  const bool anyIo = r > 0 && (throughEpoll ? takeReady(r) : takePolled());
  runTimers();
  if (anyIo) runIo();
  runDeferred();
  collect();
}

}  // namespace korvane::audio::pulse
