#pragma once
// The base of every object a back end hands out: reference counting and QueryInterface over one
// interface chain, and the back end's count of live objects.
//
// World is the back end's shared state; it must have a member `std::atomic<long> objectCount`.
// Each object holds the world for as long as it lives, so the world outlives its objects. An
// object starts with one reference (the caller's) and frees itself when the last one is released.
// QueryInterface answers IUnknown and whatever answers() names, always with the one interface
// chain the class implements.
#include <atomic>
#include <memory>
#include <string>

#include "platform/audio/com_objects.h"

namespace korvane::audio {

template <class Interface, class World>
class Object : public Interface {
 public:
  explicit Object(std::shared_ptr<World> world) : world_(std::move(world)) {
    world_->objectCount.fetch_add(1);
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() { world_->objectCount.fetch_sub(1); }

  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || answers(iid)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  World& world() const { return *world_; }
  const std::shared_ptr<World>& worldPtr() const { return world_; }

 protected:
  // The interfaces besides IUnknown that QueryInterface hands out.
  virtual bool answers(REFIID) const { return false; }

 private:
  std::shared_ptr<World> world_;
  std::atomic<ULONG> refs_{1};
};

// A copy of the text in task memory (CoTaskMemFree), as ids and property values are handed out;
// null when memory runs out.
LPWSTR taskText(const std::wstring& text);

}  // namespace korvane::audio
