/*
 * Callbacks append endpoint and state pairs to a mutex-guarded list, and a waiting thread searches
 * that list again after each new entry.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/device_enumerator.h"

// Device notifications, recorded so that a test can wait for one.
class NotificationWatcher final : public IMMNotificationClient {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IMMNotificationClient) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, so whoever creates the watcher must keep it alive for as long
  // as callbacks can arrive.
  ULONG Release() override { return --refs; }
  HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
    record(id ? id : L"", state);
    return S_OK;
  }
  HRESULT OnDeviceAdded(LPCWSTR id) override {
    record(id ? id : L"", DEVICE_STATE_ACTIVE);
    return S_OK;
  }
  HRESULT OnDeviceRemoved(LPCWSTR id) override {
    // A removal carries no state of its own; storing a non-active one makes waitForLoss count it,
    // while an added device, stored as active, is passed over.
    record(id ? id : L"", DEVICE_STATE_NOTPRESENT);
    return S_OK;
  }
  HRESULT OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return S_OK; }
  HRESULT OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

  // Waits until a change that takes the endpoint away has been seen.
  bool waitForLoss(const std::wstring& id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      // Entries are never dropped, so a loss recorded before the call returns true at once, even
      // if the endpoint has since become active again.
      for (const auto& [who, state] : seen)
        if (who == id && state != DEVICE_STATE_ACTIVE) return true;
      return false;
    });
  }

  std::atomic<ULONG> refs{1};

 private:
  void record(const std::wstring& id, DWORD state) {
    {
      std::lock_guard lock(mutex);
      seen.emplace_back(id, state);
    }
    // Notifying after the lock is released lets the woken waiter take the mutex without blocking
    // on this thread.
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::wstring, DWORD>> seen;
};
