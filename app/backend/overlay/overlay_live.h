#pragma once
// The meeting point of the page and the loopback server: the latest live-state text with its
// version (OverlayLive), and the callback that hands accepted remote-control commands on to the
// pages (ControlSink).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/shell.h"

namespace korvane {

inline constexpr int OVERLAY_PORT = 47800;

class OverlayLive {
 public:
  struct Change {
    bool changed = false;  // false: the wait timed out (or was woken to stop)
    std::uint64_t version = 0;
    std::string text;
  };

  // Stores `text` unless it equals the stored one; a change bumps the version and wakes every
  // waiter. False when the lock is poisoned.
  bool publish(const std::string& text);
  // A copy of the stored text; none when the lock is poisoned.
  std::optional<std::string> read();
  std::uint64_t version();
  // Waits until the version differs from `lastSent` (none: any version counts as new), for at
  // most `timeout`, or until `stop` is set. None when the lock is poisoned.
  std::optional<Change> waitForChange(std::optional<std::uint64_t> lastSent,
                                      std::chrono::milliseconds timeout,
                                      const std::atomic<bool>* stop = nullptr);
  // Wakes every waiter (used when the server stops).
  void wakeAll();
  void poisonForTest();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool poisoned_ = false;
  std::string text_;
  std::uint64_t version_ = 0;
};

class ControlSink {
 public:
  using Callback = std::function<void(const std::string& cmd, const std::string& arg)>;
  enum class Delivery { Forwarded, NoCallback, Poisoned };

  void install(Callback callback);
  // Calls the callback under the lock. A callback that throws poisons the sink.
  Delivery deliver(const std::string& cmd, const std::string& arg);

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<Callback> callback_;
};

struct Overlay {
  std::shared_ptr<OverlayLive> live = std::make_shared<OverlayLive>();
  std::shared_ptr<ControlSink> control = std::make_shared<ControlSink>();
};

// The address of the Live Tune page on the loopback server.
std::string overlay_url();

// The ControlSink callback: emits `remote-control` with {"arg","cmd"} to every page.
void forward_remote_control(shell::App& app, const std::string& cmd, const std::string& arg);

}  // namespace korvane
