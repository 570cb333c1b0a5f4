#pragma once
// One connection to the sound server through libpulse: a threaded main loop and a context, the
// server's device lists, sink inputs, volumes, and device-change events. Works against PulseAudio
// and against PipeWire's pulse server.
//
// Calls from client threads take the main loop's lock and wait for the server's answer; they
// fail (false) when the connection is gone. They must not be made from the main loop's own
// thread (the event handler runs there), where they fail at once instead of dead-locking.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct MmThreadRegistration;

namespace korvane::audio::pulse {

// Monotonic time in 100-ns units (the unit of capture packet times and clock stamps).
std::uint64_t monotonicNow100ns();

struct ServerInfo {
  std::string serverName;   // "pulseaudio", or "PulseAudio (on PipeWire ...)"
  std::string defaultSink;  // names; empty when there is none
  std::string defaultSource;
  bool pipewire = false;
};

// One sink or source as the server lists it.
struct DeviceEntry {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;         // the stable id
  std::string description;  // the friendly name
  bool sink = false;
  bool monitor = false;       // a source that is the monitor of a sink
  std::string monitorSource;  // sinks: the name of their monitor source
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_cvolume volume{};
  bool muted = false;
  pa_usec_t configuredLatency = 0;
};

struct SinkInputEntry {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::uint32_t client = PA_INVALID_INDEX;
  std::uint32_t pid = 0;  // application.process.id, 0 when not given
  std::string binary;     // application.process.binary
  std::string appName;    // application.name
  bool corked = false;
};

enum class DeviceEventKind { added, removed, defaultChanged };
struct DeviceEvent {
  DeviceEventKind kind;
  bool sink;         // render side (sink) or capture side (source)
  std::string name;  // device name; for defaultChanged the new default (may be empty)
};

class Connection {
 public:
  // Connects to the server named by PULSE_SERVER (or the user's default) without starting one.
  // Returns null and sets error when there is no server.
  static std::shared_ptr<Connection> open(const std::string& clientName, std::string* error);
  // A connection for the streams of one event-driven audio client, with no loop thread of its
  // own: the thread that waits on the client's event runs the loop (pumpOnce), so that a message
  // from the server wakes that audio thread directly instead of a loop thread that then wakes it.
  // Only the stream classes use it (no device lists, volumes or events).
  static std::shared_ptr<Connection> openPumped(const std::string& clientName, std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool connected() const;
  bool pumped() const { return pump_ != nullptr; }

  // The loop's lock and its wait and signal, for both kinds of connection. wait (lock held)
  // returns after a signal, or on a pumped connection after one turn of the loop; callers wait in
  // a loop on their condition, as with a threaded main loop. inLoopThread: the calling thread is
  // running the loop's callbacks (it holds the lock).
  void lock() const;
  void unlock() const;
  void wait();
  void signal();
  bool inLoopThread() const;
  pa_mainloop_api* api() const;

  // Pumped connections, lock not held: runs the loop for one turn, waiting at most until the
  // deadline; while another thread runs it, waits for that turn to end instead.
  void pumpOnce(std::chrono::steady_clock::time_point deadline);
  // Makes the thread that waits in the loop return (any thread; nothing when none waits there).
  void wakeUp();
  // Runs a turn without waiting when no thread has run the loop for the given time (by default
  // 10 ms: a client that calls its stream without waiting on the event still learns that the
  // stream ended). Lock not held.
  void pumpIfIdle(std::chrono::microseconds idle = std::chrono::milliseconds(10));
  // Pumped connections, lock held: sends what the calls just made queued (a write), without
  // waiting for a turn of the loop to do it.
  void flushLocked();

  bool serverInfo(ServerInfo& out);
  bool sinks(std::vector<DeviceEntry>& out);
  bool sources(std::vector<DeviceEntry>& out);  // monitors included, marked
  bool sinkInputs(std::vector<SinkInputEntry>& out);
  bool findDevice(bool sink, const std::string& name, DeviceEntry& out);

  bool setVolume(bool sink, const std::string& name, const pa_cvolume& volume);
  bool setMute(bool sink, const std::string& name, bool muted);

  // Device-change events (sinks and sources added or removed, the default changed), called on
  // the main loop's thread. Monitor sources are not reported; volume and state changes are not
  // device changes. One handler per connection; an empty function removes it.
  void setDeviceEventHandler(std::function<void(const DeviceEvent&)> handler);

  // Sink inputs that appear (removed false) or end, called on the main loop's thread. Several
  // listeners, each under its own key.
  void addSinkInputListener(const void* key,
                            std::function<void(std::uint32_t index, bool removed)> listener);
  void removeSinkInputListener(const void* key);

  // Runs fn on the main loop with the lock held and waits until done() is called from a server
  // callback or the connection is lost. Used by the stream classes to connect their streams.
  // done is valid only during fn's work.
  bool runAndWait(const std::function<pa_operation*(std::function<void()> done)>& fn);

  // Waits (lock held by the caller) until pred() is true or the connection fails.
  bool waitLocked(const std::function<bool()>& pred);

 private:
  Connection();
  static void onContextState(pa_context* c, void* self);
  static void onSubscribe(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx,
                          void* self);
  void refreshNamesLocked();

  void runOnLoopAndWait(void (*fn)(Connection*));
  void closePumped();
  // The context on a loop, named for the server's client list; false with the error set.
  bool createContext(pa_mainloop_api* api, const std::string& clientName, std::string* error);
  // Why connecting failed, in the server's words.
  std::string connectError() const;
  // Waits (lock held) until the context is ready; false with connectError when it failed.
  bool waitReadyLocked(std::string* error);

  pa_threaded_mainloop* loop_ = nullptr;  // null on a pumped connection
  pa_context* context_ = nullptr;
  struct Pump;
  struct PumpDeleter {
    void operator()(Pump* p) const;
  };
  std::unique_ptr<Pump, PumpDeleter> pump_;
  ::MmThreadRegistration* realtime_ = nullptr;  // the loop thread's scheduling
  struct EventState;
  std::unique_ptr<EventState> events_;
};

// Channel map to a speaker mask (front left 0x1, front right 0x2, ...).
std::uint32_t channelMask(const pa_channel_map& map);
// Bits per sample of a PulseAudio sample format; 0 for formats we cannot carry.
unsigned formatBits(pa_sample_format_t format);

}  // namespace korvane::audio::pulse
