#pragma once
// The capture side of an engine run: drains the capture stream packet by packet through the
// capture pipeline (conversion, test signal, taps, signal chain, FIFO). The capture thread runs
// it on the capture's events; the route thread (route_thread.h) before each render pass.
#include <cstdint>

#include "platform/audio/audio_client.h"
#include "relay/capture_pipeline.h"
#include "relay/engine_shared.h"
#include "relay/stream_format.h"

namespace korvane::relay {

class Processor;

struct CaptureContext {
  EngineShared* shared = nullptr;
  Processor* processor = nullptr;
  int rate = 48000;
  int channels = 2;
  int bits = 32;
  int blockAlign = 8;
  std::uint32_t mask = 0;
  SampleType sampleType = SampleType::Unsupported;  // of the source format
  HANDLE event = nullptr;                           // null: polled capture
  IAudioCaptureClient* captureClient = nullptr;
  IAudioClient* client = nullptr;
  CaptureSignals signals;          // the test signal and the diagnostic taps
  std::uint32_t bufferFrames = 0;  // the capture stream's buffer (0: unknown)
};

// The oldest a capture packet's timestamp can credibly be when the packet is taken (100-ns
// units): what the stream's buffer holds, and 10 ms for a late wake-up; 0 (any age) when the
// buffer is unknown.
std::uint64_t maxCaptureStampAge(const CaptureContext& context);

class CapturePipeline;
class CaptureLateness;

// Takes every packet the capture stream holds through the pipeline, noting each packet's arrival
// in `lateness` where given. A failed device call is printed and ends the run (deviceLost, with
// stopRun); the answer is false then.
bool drainCapture(const CaptureContext& context, CapturePipeline& pipeline,
                  CaptureLateness* lateness = nullptr);

// The thread body. Starts and stops the capture client itself; a failed start or a failed device
// call ends the run (startFailed or deviceLost, with stopRun).
void captureThreadMain(CaptureContext context);

}  // namespace korvane::relay
