/*
 * Calls a DeviceWatcher's notification and reference counting methods directly, without an audio
 * system behind them. Its notifications report through the shared flag devicesChanged, which
 * nothing here clears but the tests themselves, so they reset it before each case and when they
 * finish.
 */
#include "relay/device_watcher.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/audio/result_codes.h"
#include "relay/service_status.h"

namespace korvane::relay {

namespace {

TEST(DeviceWatcher, RaisesDevicesChangedForRouteChangesOnly) {
  DeviceWatcher w;
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    bool raises;
  };
  // For a new default only the console role counts, for render and capture alike; the other two
  // roles and property changes must leave the flag alone.
  const Case cases[] = {
      {"state changed", [&] { return w.OnDeviceStateChanged(L"id", DEVICE_STATE_UNPLUGGED); },
       true},
      {"added", [&] { return w.OnDeviceAdded(L"id"); }, true},
      {"removed", [&] { return w.OnDeviceRemoved(L"id"); }, true},
      {"console render default", [&] { return w.OnDefaultDeviceChanged(eRender, eConsole, L"id"); },
       true},
      {"console capture default",
       [&] { return w.OnDefaultDeviceChanged(eCapture, eConsole, L"id"); }, true},
      {"multimedia default", [&] { return w.OnDefaultDeviceChanged(eRender, eMultimedia, L"id"); },
       false},
      {"communications default",
       [&] { return w.OnDefaultDeviceChanged(eRender, eCommunications, L"id"); }, false},
      {"property", [&] { return w.OnPropertyValueChanged(L"id", PKEY_Device_FriendlyName); },
       false},
  };
  for (const Case& c : cases) {
    devicesChanged = false;
    EXPECT_EQ(c.call(), S_OK) << c.what;
    EXPECT_EQ(devicesChanged.load(), c.raises) << c.what;
  }
  devicesChanged = false;
}

TEST(DeviceWatcher, HandsOutItselfAndCountsWithoutFreeing) {
  DeviceWatcher w;
  void* p = nullptr;
  EXPECT_EQ(w.QueryInterface(IID_IMMNotificationClient, &p), S_OK);
  EXPECT_EQ(p, static_cast<IMMNotificationClient*>(&w));
  EXPECT_EQ(w.QueryInterface(IID_IUnknown, &p), S_OK);
  // A refused interface must also null the pointer, which still holds the address from the query
  // before, and must not add a reference.
  EXPECT_EQ(w.QueryInterface(IID_IPropertyStore, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(w.AddRef(), 4u);  // 1 at start, two interfaces handed out
  EXPECT_EQ(w.Release(), 3u);
  EXPECT_EQ(w.Release(), 2u);
  EXPECT_EQ(w.Release(), 1u);
  EXPECT_EQ(w.Release(), 0u);  // still alive: it lives in its owner's frame
  EXPECT_EQ(w.OnDeviceAdded(L"x"), S_OK);
  // The notification above raised the flag again, which would otherwise leak into later tests.
  devicesChanged = false;
}

}  // namespace

}  // namespace korvane::relay
