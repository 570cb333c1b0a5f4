#pragma once
// The holders of what the audio layer hands out, each released when it goes out of scope:
// Held (a reference to an object: Release), HeldMemory (task memory such as ids and mix formats:
// CoTaskMemFree) and HeldHandle (an event: CloseHandle). They move and never copy; out() empties
// the holder and gives the slot that a call fills.
#include <utility>

#include "platform/audio/com_objects.h"
#include "platform/audio/event.h"

namespace korvane::audio {

template <class T>
class Held {
 public:
  Held() = default;
  // Takes over a reference the caller owns.
  explicit Held(T* p) noexcept : p_(p) {}
  // Takes a reference of its own to p (null stays empty).
  static Held copyOf(T* p) {
    if (p) p->AddRef();
    return Held(p);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held(Held&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ~Held() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // Lets the held reference go and takes over p, a reference the caller owns.
  void reset(T* p) {
    reset();
    p_ = p;
  }
  T** out() {
    reset();
    return &p_;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }
  // Hands the reference back to the caller.
  T* detach() { return std::exchange(p_, nullptr); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T>
class HeldMemory {
 public:
  HeldMemory() = default;
  explicit HeldMemory(T* p) noexcept : p_(p) {}
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;
  HeldMemory(HeldMemory&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  HeldMemory& operator=(HeldMemory&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ~HeldMemory() { reset(); }
  void reset(T* p = nullptr) {
    CoTaskMemFree(p_);
    p_ = p;
  }
  T** out() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class HeldHandle {
 public:
  HeldHandle() = default;
  explicit HeldHandle(HANDLE h) noexcept : h_(h) {}
  HeldHandle(const HeldHandle&) = delete;
  HeldHandle& operator=(const HeldHandle&) = delete;
  HeldHandle(HeldHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  HeldHandle& operator=(HeldHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  ~HeldHandle() { reset(); }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace korvane::audio

// The programs still call these by their plain names; the names leave the global namespace once
// the programs' own code is in namespaces.
using korvane::audio::Held;
using korvane::audio::HeldHandle;
using korvane::audio::HeldMemory;
