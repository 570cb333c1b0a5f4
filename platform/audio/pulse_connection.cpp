/*
 * Keeps a connection to the sound server on PulseAudio's threaded main loop, and turns its
 * asynchronous calls into blocking queries and device events. open starts the loop thread, waits
 * until the context is ready, subscribes, and only then fills the name caches. A query takes the
 * loop's lock, starts an operation with a Query on its own stack, and sleeps in waitFor until the
 * callback on the loop thread has filled the result and signalled. Queries refuse to run on the
 * loop thread, which cannot wait and deliver the reply at once. Event handlers and listeners run
 * on that thread with the lock held.
 */
#include "platform/audio/pulse_connection.h"

#include "platform/base/realtime_thread.h"

#include <cstdlib>
#include <ctime>
#include <map>

namespace korvane::audio::pulse {

// Seconds become ten million units each and the nanoseconds are cut to whole hundreds: 1 s and
// 500000050 ns give 10000000 + 5000000 = 15000000. CLOCK_MONOTONIC does not jump when the wall
// clock is set, so differences between two readings stay usable.
std::uint64_t monotonicNow100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

// Sets one WAVEFORMATEXTENSIBLE speaker bit per known position, whatever the order in the map:
// front left and right give 0x1 | 0x2 = 0x3, and 5.1 with side speakers gives 0xF | 0x600 = 0x60F.
// Positions without a bit (the default case) are skipped and repeated ones share theirs, so the
// mask can have fewer bits than the map has channels.
std::uint32_t channelMask(const pa_channel_map& map) {
  std::uint32_t mask = 0;
  for (unsigned i = 0; i < map.channels; ++i) {
    switch (map.map[i]) {
      case PA_CHANNEL_POSITION_MONO:
        mask |= 0x4;
        break;  // a mono stream is carried as centre
      case PA_CHANNEL_POSITION_FRONT_LEFT:
        mask |= 0x1;
        break;
      case PA_CHANNEL_POSITION_FRONT_RIGHT:
        mask |= 0x2;
        break;
      case PA_CHANNEL_POSITION_FRONT_CENTER:
        mask |= 0x4;
        break;
      case PA_CHANNEL_POSITION_LFE:
        mask |= 0x8;
        break;
      case PA_CHANNEL_POSITION_REAR_LEFT:
        mask |= 0x10;
        break;
      case PA_CHANNEL_POSITION_REAR_RIGHT:
        mask |= 0x20;
        break;
      case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
        mask |= 0x40;
        break;
      case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
        mask |= 0x80;
        break;
      case PA_CHANNEL_POSITION_REAR_CENTER:
        mask |= 0x100;
        break;
      case PA_CHANNEL_POSITION_SIDE_LEFT:
        mask |= 0x200;
        break;
      case PA_CHANNEL_POSITION_SIDE_RIGHT:
        mask |= 0x400;
        break;
      case PA_CHANNEL_POSITION_TOP_CENTER:
        mask |= 0x800;
        break;
      case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
        mask |= 0x1000;
        break;
      case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
        mask |= 0x2000;
        break;
      case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
        mask |= 0x4000;
        break;
      case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
        mask |= 0x8000;
        break;
      case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
        mask |= 0x10000;
        break;
      case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
        mask |= 0x20000;
        break;
      default:
        break;
    }
  }
  return mask;
}

// Bits each sample takes up in memory, not its precision: S24_32LE carries 24 bits in a 32-bit
// word and counts as 32. A format not listed, the big-endian ones among them, gives 0, which a
// caller must not divide by.
unsigned formatBits(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
      return 16;
    case PA_SAMPLE_S24LE:
      return 24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_FLOAT32LE:
      return 32;
    default:
      return 0;
  }
}

// Device names by index, so that a removal (which only carries the index) can be reported by
// name, and the defaults last seen, so that a server change is reported only when they moved.
struct Connection::EventState {
  // Everything in here is touched on the loop thread or under the loop's lock; it has no mutex of
  // its own.
  std::map<std::uint32_t, std::string> sinks;
  std::map<std::uint32_t, std::string> sources;  // monitors are not kept
  std::string defaultSink;
  std::string defaultSource;
  std::function<void(const DeviceEvent&)> handler;
  std::map<const void*, std::function<void(std::uint32_t, bool)>> sinkInputListeners;
};

namespace {

// Copies what sinks and sources have in common. The server's info structure is valid only during
// the callback, so the strings are copied, and a null one becomes empty because a std::string
// cannot be built from null.
void fillDevice(DeviceEntry& d, std::uint32_t index, const char* name, const char* description,
                const pa_sample_spec& spec, const pa_channel_map& map, const pa_cvolume& volume,
                int mute, pa_usec_t latency) {
  d.index = index;
  d.name = name ? name : "";
  d.description = description ? description : "";
  d.spec = spec;
  d.map = map;
  d.volume = volume;
  d.muted = mute != 0;
  d.configuredLatency = latency;
}

DeviceEntry fromSink(const pa_sink_info* i) {
  DeviceEntry d;
  fillDevice(d, i->index, i->name, i->description, i->sample_spec, i->channel_map, i->volume,
             i->mute, i->configured_latency);
  d.sink = true;
  // The source a loopback stream records from; empty where the sink names none.
  d.monitorSource = i->monitor_source_name ? i->monitor_source_name : "";
  return d;
}

DeviceEntry fromSource(const pa_source_info* i) {
  DeviceEntry d;
  fillDevice(d, i->index, i->name, i->description, i->sample_spec, i->channel_map, i->volume,
             i->mute, i->configured_latency);
  // A real input has PA_INVALID_INDEX here; any other value is the sink whose output this source
  // repeats.
  d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  return d;
}

// Reads a whole decimal number, with 0 standing for missing, empty, malformed or too large: "1234"
// gives 1234, "12a" stops at the a and gives 0. A caller cannot tell a true 0 from a failure.
std::uint32_t propertyNumber(pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  if (!v || !*v) return 0;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0' || n > 0xFFFFFFFFul) return 0;
  return static_cast<std::uint32_t>(n);
}

std::string propertyText(pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

// The state one blocking query shares with its callbacks.
template <typename T>
struct Query {
  // A Query lives on the waiting thread's stack. The callback writes it on the loop thread, where
  // the lock is held, and the waiter reads it only with the lock, so done and ok need no atomics.
  pa_threaded_mainloop* loop;
  T* out;
  bool done = false;
  bool ok = true;
};

// Call it last in a callback: after done is set the waiter may return and the Query is gone as
// soon as the lock is released. The 0 means the signal does not wait for the waiter to take up the
// result.
template <typename T>
void finish(Query<T>* q) {
  q->done = true;
  pa_threaded_mainloop_signal(q->loop, 0);
}

// True in the connecting states as well as in READY; false once the context has failed or
// terminated, when no reply will come.
bool contextGood(pa_context* c) { return c && PA_CONTEXT_IS_GOOD(pa_context_get_state(c)); }

// Waits for an operation started with the lock held; returns whether its callback finished.
template <typename T>
bool waitFor(pa_threaded_mainloop* loop, pa_context* c, pa_operation* op, Query<T>& q) {
  // No operation means the request could not be started, so no callback will ever set done.
  if (!op) return false;
  // All waiters share the loop's one signal, so a wake-up may be meant for another query or a
  // state change; the conditions are checked again each time. The wait releases the lock while it
  // sleeps, which lets the loop thread run the callback.
  while (!q.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING && contextGood(c))
    pa_threaded_mainloop_wait(loop);
  // The callback holds a pointer to q on the caller's stack. Cancelling keeps it from being called
  // after that stack frame is gone.
  if (!q.done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return q.done && q.ok;
}

}  // namespace

std::shared_ptr<Connection> Connection::open(const std::string& clientName, std::string* error) {
  auto set = [&](const std::string& e) {
    if (error) *error = e;
  };
  std::shared_ptr<Connection> conn(new Connection());
  conn->events_ = std::make_unique<EventState>();
  conn->loop_ = pa_threaded_mainloop_new();
  if (!conn->loop_) {
    set("cannot create the sound server main loop");
    return nullptr;
  }
  // Each early return drops the only reference, so the destructor cleans up what exists so far;
  // that is why it checks the loop and the context for null.
  if (!conn->createContext(pa_threaded_mainloop_get_api(conn->loop_), clientName, error))
    return nullptr;
  // Installed before connecting and before the thread starts, so no state change can pass without
  // waking waitReadyLocked.
  pa_context_set_state_callback(conn->context_, &Connection::onContextState, conn.get());
  // NOAUTOSPAWN: where no server runs, the connection fails instead of starting one.
  if (pa_context_connect(conn->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    set(conn->connectError());
    return nullptr;
  }
  if (pa_threaded_mainloop_start(conn->loop_) < 0) {
    set("cannot start the sound server main loop");
    return nullptr;
  }
  pa_threaded_mainloop_lock(conn->loop_);
  if (!conn->waitReadyLocked(error)) {
    // The lock must be released before conn goes: the destructor stops the loop thread, which
    // needs the lock to finish.
    pa_threaded_mainloop_unlock(conn->loop_);
    return nullptr;
  }
  pa_context_set_subscribe_callback(conn->context_, &Connection::onSubscribe, conn.get());
  // Subscribed before the names are listed, so a device that appears in between is not missed. It
  // may then come both in the list and as a NEW event; the lookup by index in onSubscribe drops
  // the second.
  pa_operation* op = pa_context_subscribe(
      conn->context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SERVER |
                                          PA_SUBSCRIPTION_MASK_SINK_INPUT),
      nullptr, nullptr);
  if (op) pa_operation_unref(op);
  conn->refreshNamesLocked();
  pa_threaded_mainloop_unlock(conn->loop_);
  // The loop thread carries every stream's data: it gets the audio threads' scheduling.
  conn->runOnLoopAndWait([](Connection* c) {
    platform::setCurrentThreadName("pulse-loop");
    std::uint32_t task = 0;
    c->realtime_ = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task);
    if (c->realtime_) AvSetMmThreadPriority(c->realtime_, AVRT_PRIORITY_HIGH);
  });
  return conn;
}

// The context keeps its own copy of the property list, so the list is freed at once. The name is
// given both as a property and as the context's name.
bool Connection::createContext(pa_mainloop_api* api, const std::string& clientName,
                               std::string* error) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, clientName.c_str());
  context_ = pa_context_new_with_proplist(api, clientName.c_str(), props);
  pa_proplist_free(props);
  if (!context_ && error) *error = "cannot create the sound server context";
  return context_ != nullptr;
}

std::string Connection::connectError() const {
  return std::string("cannot connect to the sound server: ") +
         pa_strerror(pa_context_errno(context_));
}

// Called with the lock held. Goes on through the connecting states and ends at READY or at the
// first bad state; onContextState provides the wake-ups.
bool Connection::waitReadyLocked(std::string* error) {
  pa_context_state_t st;
  while ((st = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(st))
    wait();
  if (st == PA_CONTEXT_READY) return true;
  if (error) *error = connectError();
  return false;
}

// Runs fn on the loop thread (lock held there) and waits until it ran.
void Connection::runOnLoopAndWait(void (*fn)(Connection*)) {
  // On the caller's stack, which is sound because the caller does not leave before done is set.
  // For the same reason this must not be called on the loop thread: it would wait for itself.
  struct Call {
    Connection* conn;
    void (*fn)(Connection*);
    bool done = false;
  } call{this, fn};
  pa_threaded_mainloop_lock(loop_);
  pa_mainloop_api_once(
      pa_threaded_mainloop_get_api(loop_),
      [](pa_mainloop_api*, void* ud) {
        auto* x = static_cast<Call*>(ud);
        x->fn(x->conn);
        x->done = true;
        pa_threaded_mainloop_signal(x->conn->loop_, 0);
      },
      &call);
  while (!call.done) pa_threaded_mainloop_wait(loop_);
  pa_threaded_mainloop_unlock(loop_);
}

Connection::Connection() = default;

Connection::~Connection() {
  // A pumped connection has its own way down in closePumped; the steps below are for the threaded
  // loop.
  if (pump_) {
    closePumped();
    return;
  }
  // The scheduling belongs to the thread that asked for it, so it is given back on the loop
  // thread, while that still runs.
  if (realtime_ && loop_ && !pa_threaded_mainloop_in_thread(loop_))
    runOnLoopAndWait([](Connection* c) {
      AvRevertMmThreadCharacteristics(c->realtime_);
      c->realtime_ = nullptr;
    });
  // Stopped first and without the lock, since stopping joins the thread. After this no callback
  // can run at the same time, and the context can be taken apart without locking.
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    // Disconnecting changes the context's state; with the callbacks removed, that no longer calls
    // into an object being destroyed.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  // Freed last, because the context was built on this loop's API.
  if (loop_) pa_threaded_mainloop_free(loop_);
}

void Connection::onContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
}

// Takes the lock only when it is not already on the loop thread, so callbacks can ask too. Only
// READY counts: a context still connecting gives false.
bool Connection::connected() const {
  const bool held = inLoopThread();
  if (!held) lock();
  bool good = pa_context_get_state(context_) == PA_CONTEXT_READY;
  if (!held) unlock();
  return good;
}

// Called with the lock held. The predicate is tested before the state, so a condition already met
// counts even if the connection has just been lost. Whatever makes the predicate true must also
// signal the loop, or the wait sleeps on.
bool Connection::waitLocked(const std::function<bool()>& pred) {
  while (!pred()) {
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return false;
    pa_threaded_mainloop_wait(loop_);
  }
  return true;
}

// fn starts the operation under the lock and has its callback call done. done refers to q on this
// stack, so it must not be kept for later use. The result says that the callback ran, not that the
// server agreed: nothing here clears ok.
bool Connection::runAndWait(const std::function<pa_operation*(std::function<void()> done)>& fn) {
  if (pa_threaded_mainloop_in_thread(loop_)) return false;
  pa_threaded_mainloop_lock(loop_);
  Query<int> q{loop_, nullptr};
  pa_operation* op = fn([&q] { finish(&q); });
  bool ok = waitFor(loop_, context_, op, q);
  pa_threaded_mainloop_unlock(loop_);
  return ok;
}

namespace {

void serverInfoCb(pa_context*, const pa_server_info* i, void* ud) {
  auto* q = static_cast<Query<ServerInfo>*>(ud);
  if (i) {
    q->out->serverName = i->server_name ? i->server_name : "";
    q->out->defaultSink = i->default_sink_name ? i->default_sink_name : "";
    q->out->defaultSource = i->default_source_name ? i->default_source_name : "";
    // Searched for rather than compared, because PipeWire's pulse server puts its name inside a
    // longer one that starts with PulseAudio.
    q->out->pipewire = q->out->serverName.find("PipeWire") != std::string::npos;
  } else {
    q->ok = false;
  }
  finish(q);
}

// Called once per sink with eol 0, then once more to end the list: positive when complete,
// negative on an error. The info pointer is not valid on that last call, so eol is tested before
// it is read. Entries that came before an error stay in the vector.
void sinkListCb(pa_context*, const pa_sink_info* i, int eol, void* ud) {
  auto* q = static_cast<Query<std::vector<DeviceEntry>>*>(ud);
  if (eol < 0) q->ok = false;
  if (eol) return finish(q);
  q->out->push_back(fromSink(i));
}

void sourceListCb(pa_context*, const pa_source_info* i, int eol, void* ud) {
  auto* q = static_cast<Query<std::vector<DeviceEntry>>*>(ud);
  if (eol < 0) q->ok = false;
  if (eol) return finish(q);
  q->out->push_back(fromSource(i));
}

void sinkInputListCb(pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
  auto* q = static_cast<Query<std::vector<SinkInputEntry>>*>(ud);
  if (eol < 0) q->ok = false;
  if (eol) return finish(q);
  SinkInputEntry e;
  e.index = i->index;
  e.sink = i->sink;
  e.client = i->client;
  // 0 where the client gave no usable process id, so it must not be matched against a real
  // process.
  e.pid = propertyNumber(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  e.binary = propertyText(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  e.appName = propertyText(i->proplist, PA_PROP_APPLICATION_NAME);
  e.corked = i->corked != 0;
  q->out->push_back(std::move(e));
}

// A refusal by the server still finishes the wait, but with ok false, so setVolume and setMute
// return false for it.
void successCb(pa_context*, int success, void* ud) {
  auto* q = static_cast<Query<int>*>(ud);
  q->ok = success != 0;
  finish(q);
}

}  // namespace

bool Connection::serverInfo(ServerInfo& out) {
  if (pa_threaded_mainloop_in_thread(loop_)) return false;
  pa_threaded_mainloop_lock(loop_);
  Query<ServerInfo> q{loop_, &out};
  bool ok = waitFor(loop_, context_, pa_context_get_server_info(context_, serverInfoCb, &q), q);
  pa_threaded_mainloop_unlock(loop_);
  return ok;
}

// out is emptied even when the call is refused on the loop thread. On false it may hold part of
// the list, so use it only on true.
bool Connection::sinks(std::vector<DeviceEntry>& out) {
  out.clear();
  if (pa_threaded_mainloop_in_thread(loop_)) return false;
  pa_threaded_mainloop_lock(loop_);
  Query<std::vector<DeviceEntry>> q{loop_, &out};
  bool ok = waitFor(loop_, context_, pa_context_get_sink_info_list(context_, sinkListCb, &q), q);
  pa_threaded_mainloop_unlock(loop_);
  return ok;
}

bool Connection::sources(std::vector<DeviceEntry>& out) {
  out.clear();
  if (pa_threaded_mainloop_in_thread(loop_)) return false;
  pa_threaded_mainloop_lock(loop_);
  Query<std::vector<DeviceEntry>> q{loop_, &out};
  bool ok =
      waitFor(loop_, context_, pa_context_get_source_info_list(context_, sourceListCb, &q), q);
  pa_threaded_mainloop_unlock(loop_);
  return ok;
}

bool Connection::sinkInputs(std::vector<SinkInputEntry>& out) {
  out.clear();
  if (pa_threaded_mainloop_in_thread(loop_)) return false;
  pa_threaded_mainloop_lock(loop_);
  Query<std::vector<SinkInputEntry>> q{loop_, &out};
  bool ok = waitFor(loop_, context_,
                    pa_context_get_sink_input_info_list(context_, sinkInputListCb, &q), q);
  pa_threaded_mainloop_unlock(loop_);
  return ok;
}

// Asks the server for the whole list each time and compares names exactly. Monitors are found
// among the sources. False means either no such device or a failed query, and out is then
// unchanged.
bool Connection::findDevice(bool sink, const std::string& name, DeviceEntry& out) {
  std::vector<DeviceEntry> list;
  if (!(sink ? sinks(list) : sources(list))) return false;
  for (auto& d : list) {
    if (d.name == name) {
      out = d;
      return true;
    }
  }
  return false;
}

bool Connection::setVolume(bool sink, const std::string& name, const pa_cvolume& volume) {
  if (pa_threaded_mainloop_in_thread(loop_)) return false;
  pa_threaded_mainloop_lock(loop_);
  Query<int> q{loop_, nullptr};
  pa_operation* op =
      sink ? pa_context_set_sink_volume_by_name(context_, name.c_str(), &volume, successCb, &q)
           : pa_context_set_source_volume_by_name(context_, name.c_str(), &volume, successCb, &q);
  bool ok = waitFor(loop_, context_, op, q);
  pa_threaded_mainloop_unlock(loop_);
  return ok;
}

bool Connection::setMute(bool sink, const std::string& name, bool muted) {
  if (pa_threaded_mainloop_in_thread(loop_)) return false;
  pa_threaded_mainloop_lock(loop_);
  Query<int> q{loop_, nullptr};
  pa_operation* op =
      sink ? pa_context_set_sink_mute_by_name(context_, name.c_str(), muted ? 1 : 0, successCb, &q)
           : pa_context_set_source_mute_by_name(context_, name.c_str(), muted ? 1 : 0, successCb,
                                                &q);
  bool ok = waitFor(loop_, context_, op, q);
  pa_threaded_mainloop_unlock(loop_);
  return ok;
}

// The handler is called on the loop thread with the lock held, so it must not block, and the
// blocking queries return false there. Once a call from another thread returns, the old handler is
// no longer running. An empty function turns reporting off.
void Connection::setDeviceEventHandler(std::function<void(const DeviceEvent&)> handler) {
  bool inLoop = pa_threaded_mainloop_in_thread(loop_);
  if (!inLoop) pa_threaded_mainloop_lock(loop_);
  events_->handler = std::move(handler);
  if (!inLoop) pa_threaded_mainloop_unlock(loop_);
}

// The key only identifies the listener and is never dereferenced; adding with a key already in use
// replaces that listener.
void Connection::addSinkInputListener(const void* key,
                                      std::function<void(std::uint32_t, bool)> listener) {
  bool inLoop = pa_threaded_mainloop_in_thread(loop_);
  if (!inLoop) pa_threaded_mainloop_lock(loop_);
  events_->sinkInputListeners[key] = std::move(listener);
  if (!inLoop) pa_threaded_mainloop_unlock(loop_);
}

// From another thread, the lock makes this wait for a callback in progress, so the listener's data
// can be freed after it returns. An unknown key does nothing.
void Connection::removeSinkInputListener(const void* key) {
  bool inLoop = pa_threaded_mainloop_in_thread(loop_);
  if (!inLoop) pa_threaded_mainloop_lock(loop_);
  events_->sinkInputListeners.erase(key);
  if (!inLoop) pa_threaded_mainloop_unlock(loop_);
}

// Fills the name caches; lock held, not on the loop thread.
void Connection::refreshNamesLocked() {
  std::vector<DeviceEntry> list;
  {
    Query<std::vector<DeviceEntry>> q{loop_, &list};
    // A failed query leaves the cache empty and open goes on; the removal of a device that never
    // got into it is then not reported.
    if (waitFor(loop_, context_, pa_context_get_sink_info_list(context_, sinkListCb, &q), q))
      for (auto& d : list) events_->sinks[d.index] = d.name;
  }
  list.clear();
  {
    Query<std::vector<DeviceEntry>> q{loop_, &list};
    if (waitFor(loop_, context_, pa_context_get_source_info_list(context_, sourceListCb, &q), q))
      for (auto& d : list)
        if (!d.monitor) events_->sources[d.index] = d.name;
  }
  ServerInfo info;
  Query<ServerInfo> q{loop_, &info};
  // Without these starting values the first server change would report both defaults as moved,
  // even if neither had.
  if (waitFor(loop_, context_, pa_context_get_server_info(context_, serverInfoCb, &q), q)) {
    events_->defaultSink = info.defaultSink;
    events_->defaultSource = info.defaultSource;
  }
}

// Subscription events arrive on the loop thread; new devices and server changes need one more
// query, answered on the same thread, before they can be reported by name.
void Connection::onSubscribe(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx,
                             void* ud) {
  auto* self = static_cast<Connection*>(ud);
  EventState* ev = self->events_.get();
  unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  auto fire = [ev](DeviceEventKind kind, bool sink, const std::string& name) {
    if (ev->handler) ev->handler(DeviceEvent{kind, sink, name});
  };
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    // Listeners hear only of streams that come and go, not of volume or cork changes.
    if (type == PA_SUBSCRIPTION_EVENT_CHANGE) return;
    // A listener may remove itself (or another) while it is called: walk a copy of the keys.
    std::vector<const void*> keys;
    for (auto& [k, fn] : ev->sinkInputListeners) keys.push_back(k);
    for (const void* k : keys) {
      auto it = ev->sinkInputListeners.find(k);
      if (it != ev->sinkInputListeners.end()) {
        // Copied before the call: a listener that removes itself destroys the function in the map
        // while it would still be running.
        auto fn = it->second;
        fn(idx, type == PA_SUBSCRIPTION_EVENT_REMOVE);
      }
    }
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
    auto& names = sink ? ev->sinks : ev->sources;
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      auto it = names.find(idx);
      if (it == names.end()) return;  // a monitor, or never seen
      // The name is copied out before the erase, which frees it, and the entry is gone before the
      // handler hears of the removal.
      std::string name = it->second;
      names.erase(it);
      fire(DeviceEventKind::removed, sink, name);
    } else if (type == PA_SUBSCRIPTION_EVENT_NEW) {
      pa_operation* op = nullptr;
      if (sink) {
        op = pa_context_get_sink_info_by_index(
            c, idx,
            [](pa_context*, const pa_sink_info* i, int eol, void* u) {
              // Skips the call that ends the list, which is also the only one if the device
              // vanished before the query was answered.
              if (eol || !i) return;
              auto* e = static_cast<EventState*>(u);
              // Already listed by refreshNamesLocked or by an earlier event: each index is
              // reported as added once until it is removed.
              if (e->sinks.count(i->index)) return;
              e->sinks[i->index] = i->name;
              if (e->handler) e->handler(DeviceEvent{DeviceEventKind::added, true, i->name});
            },
            ev);
      } else {
        op = pa_context_get_source_info_by_index(
            c, idx,
            [](pa_context*, const pa_source_info* i, int eol, void* u) {
              // A new sink brings its monitor source along; dropping it here means one new output
              // is not also reported as an input.
              if (eol || !i || i->monitor_of_sink != PA_INVALID_INDEX) return;
              auto* e = static_cast<EventState*>(u);
              if (e->sources.count(i->index)) return;
              e->sources[i->index] = i->name;
              if (e->handler) e->handler(DeviceEvent{DeviceEventKind::added, false, i->name});
            },
            ev);
      }
      // Gives up only this reference; the operation goes on and its callback still runs. ev stays
      // valid for it, since the connection owns it and stops the loop before letting go of it.
      if (op) pa_operation_unref(op);
    }
    // CHANGE: volume, mute, idle/running; not a device change.
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE) {
    // The event does not say what changed, so both defaults are fetched and compared with the last
    // seen. If the default sink goes from A to B and the source stays, one event is fired, for the
    // sink with the name B; other server changes fire none.
    pa_operation* op = pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* i, void* u) {
          if (!i) return;
          auto* e = static_cast<EventState*>(u);
          std::string sink = i->default_sink_name ? i->default_sink_name : "";
          std::string source = i->default_source_name ? i->default_source_name : "";
          if (sink != e->defaultSink) {
            // Stored before the handler is called, so a later reply with the same name is not
            // reported again. The name is empty when the server has no default.
            e->defaultSink = sink;
            if (e->handler) e->handler(DeviceEvent{DeviceEventKind::defaultChanged, true, sink});
          }
          if (source != e->defaultSource) {
            e->defaultSource = source;
            if (e->handler) e->handler(DeviceEvent{DeviceEventKind::defaultChanged, false, source});
          }
        },
        ev);
    if (op) pa_operation_unref(op);
  }
}

}  // namespace korvane::audio::pulse
