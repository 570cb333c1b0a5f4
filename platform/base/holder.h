#pragma once
// One owner for one resource: it frees the resource when it goes out of scope, moves and never
// copies. The policy Free names the value that holds nothing (Free::empty) and frees a value
// (Free::free). The holders of the layer build on it: HeldFd here, Held, HeldMemory and
// HeldHandle in platform/audio/com_holder.h.
#include <unistd.h>

#include <utility>

namespace korvane::platform {

template <class T, class Free>
class Holder {
 public:
  Holder() = default;
  // Takes over a value the caller owns.
  explicit Holder(T value) noexcept : value_(value) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  Holder(Holder&& other) noexcept : value_(other.release()) {}
  Holder& operator=(Holder&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Holder() { reset(); }

  // Frees the held value and takes over value (by default: nothing).
  void reset(T value = Free::empty) {
    if (value_ != Free::empty) Free::free(value_);
    value_ = value;
  }
  // Hands the value back to the caller.
  T release() { return std::exchange(value_, Free::empty); }
  // Frees the held value and gives the slot that a call fills.
  T* out() {
    reset();
    return &value_;
  }
  T get() const { return value_; }
  explicit operator bool() const { return value_ != Free::empty; }

 private:
  T value_ = Free::empty;
};

struct CloseFd {
  static constexpr int empty = -1;
  static void free(int fd) { ::close(fd); }
};
// A file descriptor (-1: none).
using HeldFd = Holder<int, CloseFd>;

}  // namespace korvane::platform
