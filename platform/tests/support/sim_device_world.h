#pragma once
// A simulated audio world opened from a JSON description, with a device enumerator on it. On the
// way out it checks that every object the test took from the world was released.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/audio/sim_world.h"

struct SimDeviceWorld {
  // `path` names the description in error messages and anchors its relative file names.
  SimDeviceWorld(const std::string& json, const std::string& path) {
    std::string error;
    backend = korvane::audio::openSimWorld(json, path, error);
    EXPECT_TRUE(backend) << error;
    if (backend) {
      EXPECT_EQ(backend->createDeviceEnumerator(&enumerator), S_OK);
    }
  }
  ~SimDeviceWorld() {
    if (enumerator) enumerator->Release();
    enumerator = nullptr;
    if (backend) {
      EXPECT_EQ(backend->liveObjects(), 0);
    }
  }
  SimDeviceWorld(const SimDeviceWorld&) = delete;
  SimDeviceWorld& operator=(const SimDeviceWorld&) = delete;

  std::shared_ptr<korvane::audio::AudioBackend> backend;
  IMMDeviceEnumerator* enumerator = nullptr;
};
