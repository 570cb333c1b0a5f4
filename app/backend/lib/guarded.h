#pragma once
// A mutex-guarded value that is marked poisoned when an exception leaves a critical section, so
// that later users can tell that the value may be half-changed.

#include <exception>
#include <mutex>
#include <optional>

namespace korvane {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
      other.owner_ = nullptr;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    std::unique_lock<std::mutex>& raw() { return lock_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // The lock, or none when the value is poisoned.
  std::optional<Lock> lock() {
    Lock l(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Lock>(std::move(l));
  }
  bool poisoned() {
    std::lock_guard<std::mutex> l(mutex_);
    return poisoned_;
  }
  // For tests and for code that must mark a failure it caught itself.
  void poison() {
    std::lock_guard<std::mutex> l(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace korvane
