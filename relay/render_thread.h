#pragma once
// The render thread of an engine run: plays the FIFO's frames on the output at the output clock.
#include <cstdint>

#include "platform/audio/audio_client.h"
#include "relay/engine_shared.h"
#include "relay/stream_format.h"

namespace korvane::relay {

struct OutputAnalysis;

struct RenderContext {
  EngineShared* shared = nullptr;
  double targetFill = 0.0;  // FIFO frames at the processing rate
  int rate = 48000;         // processing rate
  int outputRate = 48000;
  int outputChannels = 2;
  SampleType outputSampleType = SampleType::Unsupported;
  std::uint32_t bufferFrames = 0;
  std::uint32_t periodFrames = 0;
  bool exclusive = false;
  HANDLE event = nullptr;
  IAudioClock* clock = nullptr;  // may be absent
  IAudioRenderClient* renderClient = nullptr;
  IAudioClient* client = nullptr;
  OutputAnalysis* analysis = nullptr;  // measured on the played signal; may be absent
};

// The thread body. Starts and stops the render client itself; a failed start or a failed device
// call ends the run (startFailed or deviceLost, with stopRun).
void renderThreadMain(RenderContext context);

}  // namespace korvane::relay
