#pragma once
// The pipewire back end: the pulse back end's world (devices, notifications, volume, sessions and
// process loopback through PipeWire's pulse server, which serves them as PulseAudio does), whose
// endpoint audio clients move their audio through native PipeWire streams instead: real-time
// process callbacks at the graph's quantum, each stream asking the graph for a small latency.
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio/pipewire_streams.h"
#include "platform/audio/pulse_world.h"

namespace korvane::audio::pipewire {

// The frames a stream asks the graph for (node.latency) and the period the audio clients report:
// 128 frames at 48 kHz (2.67 ms), the same time at other rates.
std::uint32_t periodFrames(std::uint32_t rate);

class World final : public pulse::World {
 public:
  IAudioClient* newStreamClient(const pulse::DeviceEntry& device, bool sink) override;
  // A route's render side is triggered in its capture's cycle (see pipewire_streams.h).
  bool playsOutputInCaptureCycle() const override { return true; }
  // The connection to the PipeWire daemon, opened again when the daemon went away (streams keep
  // the one they had).
  std::shared_ptr<Connection> streams(std::string* error = nullptr);

 private:
  std::mutex mutex_;
  std::shared_ptr<Connection> conn_;
};

IAudioClient* newEndpointClient(std::shared_ptr<World> world, pulse::DeviceEntry device, bool sink);

}  // namespace korvane::audio::pipewire
