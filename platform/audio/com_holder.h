#pragma once
// Holds one reference to an audio-layer object and releases it when it goes out of scope.
#include <utility>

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
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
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
