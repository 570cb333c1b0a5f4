#pragma once
// The holders of what the audio layer hands out, each released when it goes out of scope:
// Held (a reference to an object: Release), HeldMemory (task memory such as ids and mix formats:
// CoTaskMemFree) and HeldHandle (an event: CloseHandle). They move and never copy; out() empties
// the holder and gives the slot that a call fills.
#include <cstddef>

#include "platform/audio/com_objects.h"
#include "platform/audio/event.h"
#include "platform/base/holder.h"

namespace korvane::audio {

struct ReleaseRef {
  static constexpr std::nullptr_t empty = nullptr;
  static void free(IUnknown* p) { p->Release(); }
};
struct FreeTaskMemory {
  static constexpr std::nullptr_t empty = nullptr;
  static void free(void* p) { CoTaskMemFree(p); }
};
struct CloseEvent {
  static constexpr std::nullptr_t empty = nullptr;
  static void free(HANDLE h) { CloseHandle(h); }
};

template <class T>
class Held : public platform::Holder<T*, ReleaseRef> {
 public:
  using platform::Holder<T*, ReleaseRef>::Holder;
  // Takes a reference of its own to p (null stays empty).
  static Held copyOf(T* p) {
    if (p) p->AddRef();
    return Held(p);
  }
  void** outVoid() { return reinterpret_cast<void**>(this->out()); }
  T* operator->() const { return this->get(); }
};

template <class T>
class HeldMemory : public platform::Holder<T*, FreeTaskMemory> {
 public:
  using platform::Holder<T*, FreeTaskMemory>::Holder;
  T* operator->() const { return this->get(); }
  T& operator*() const { return *this->get(); }
};

using HeldHandle = platform::Holder<HANDLE, CloseEvent>;

}  // namespace korvane::audio
