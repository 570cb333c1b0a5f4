/*
 * Holds one current text and a counter that grows with each real change, so that waiting readers
 * can each track what they have already sent. A publisher stores the text under the mutex and
 * wakes the waiters; a waiter compares its own last version with the counter and takes text and
 * version together. Commands go another way, through a callback behind a mutex of its own. Both
 * classes refuse work once an exception under the lock has set their flag.
 */
#include "app/backend/overlay/overlay_live.h"

#include <algorithm>

namespace korvane {

bool OverlayLive::publish(const std::string& text) {
  std::lock_guard<std::mutex> l(mutex_);
  if (poisoned_) return false;
  // Equal text succeeds without a bump: from version 0, publishing "a", "a", "b" ends at version
  // 2.
  if (text == text_) return true;
  try {
    text_ = text;
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  ++version_;
  changed_.notify_all();
  return true;
}

std::optional<std::string> OverlayLive::read() {
  std::lock_guard<std::mutex> l(mutex_);
  if (poisoned_) return std::nullopt;
  return text_;
}

std::uint64_t OverlayLive::version() {
  std::lock_guard<std::mutex> l(mutex_);
  return version_;
}

std::optional<OverlayLive::Change> OverlayLive::waitForChange(std::optional<std::uint64_t> lastSent,
                                                              std::chrono::milliseconds timeout,
                                                              const std::atomic<bool>* stop) {
  std::unique_lock<std::mutex> l(mutex_);
  if (poisoned_) return std::nullopt;
  auto differs = [&] { return !lastSent || version_ != *lastSent; };
  auto stopped = [&] { return stop != nullptr && stop->load(); };
  // A wake-up without a change (spurious, or a publish of the same version) waits on until the
  // interval is over.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The test comes before the first wait, so a change published since `lastSent` returns at once.
  while (!differs() && !stopped() && !poisoned_) {
    if (changed_.wait_until(l, deadline) == std::cv_status::timeout) break;
  }
  if (poisoned_) return std::nullopt;
  Change c;
  if (differs()) {
    c.changed = true;
    c.version = version_;
    c.text = text_;
  }
  return c;
}

// Set the stop flag first: a waiter that wakes with the flag still false and the version unchanged
// goes back to waiting.
void OverlayLive::wakeAll() {
  std::lock_guard<std::mutex> l(mutex_);
  changed_.notify_all();
}

void OverlayLive::poisonForTest() {
  std::lock_guard<std::mutex> l(mutex_);
  poisoned_ = true;
  changed_.notify_all();
}

void ControlSink::install(Callback callback) {
  std::lock_guard<std::mutex> l(mutex_);
  callback_ = std::move(callback);
}

// The mutex is not recursive, so the callback must not call install or deliver on the same sink.
ControlSink::Delivery ControlSink::deliver(const std::string& cmd, const std::string& arg) {
  std::lock_guard<std::mutex> l(mutex_);
  if (poisoned_) return Delivery::Poisoned;
  if (!callback_) return Delivery::NoCallback;
  try {
    (*callback_)(cmd, arg);
  } catch (...) {
    poisoned_ = true;
    return Delivery::Poisoned;
  }
  return Delivery::Forwarded;
}

std::string overlay_url() {
  return "http://127.0.0.1:" + std::to_string(OVERLAY_PORT) + "/overlay";
}

void forward_remote_control(shell::App& app, const std::string& cmd, const std::string& arg) {
  shell::Json payload = shell::Json::object();
  payload["arg"] = arg;
  payload["cmd"] = cmd;
  try {
    (void)app.emitAll("remote-control", payload);
  } catch (...) {
    // A failed emission is dropped: the request still counts as accepted.
  }
}

}  // namespace korvane
