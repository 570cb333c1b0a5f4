#pragma once
// The render side of an engine run: plays the FIFO's frames on the output at the output clock.
// The render thread runs it on the output's events; the route thread (route_thread.h) runs it
// right after each capture packet.
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/audio/audio_client.h"
#include "relay/engine_shared.h"
#include "relay/render_pipeline.h"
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
  // Fed by the capture side in its wake-up (shared streams only): the output frames kept queued,
  // and of them the margin kept beyond the next capture packet where it may grow with the
  // capture's lateness (0: the queue stays as it is).
  bool captureDriven = false;
  std::uint32_t queueFrames = 0;
  std::uint32_t marginFrames = 0;
  // The output plays in the capture's cycle (it takes nothing between capture packets), and its
  // padding leaves out what that cycle plays.
  bool inCaptureCycle = false;
};

// The render side's state between passes: the pipeline, the buffers and the clock.
class RenderSide {
 public:
  using Clock = std::chrono::steady_clock;

  // Designs the output analysis for the output rate (taking its lock once), sets up the pipeline
  // and allocates every buffer.
  explicit RenderSide(const RenderContext& context);

  // The silent first period, written before the stream starts.
  void prefill();
  // Tops the output up (exclusive: one period). False when the device is lost.
  bool pass();
  // Fed by the capture side: the output's queue from the next pass on (frames, within the
  // stream's buffer).
  void setQueueFrames(std::uint32_t frames);
  // Fed by the capture side: the passes so far that found the output empty while it played
  // from the FIFO (the server ran out of it).
  std::uint64_t outputRanOut() const { return ranOut_; }

 private:
  // One write of what the output asks for, with written set unless it played less of the FIFO
  // than asked (0 then, and when nothing was asked), and held set to the output's padding after
  // it (what it read before the write and the frames written: exact unless it read none in the
  // capture's cycle, where the write stays below the queue). timed: the drift controller
  // counts the time since the previous timed write (else none). False when the device is lost.
  bool write(bool timed, std::uint32_t& written, std::uint32_t& held);
  // Fed by the capture side: an output found empty ran out of its own (the FIFO still held a
  // render period or more), not because the source ran dry.
  bool outputDroppedOut() const;

  RenderContext c_;
  RenderPipeline pipe_;
  std::vector<float> out_;
  UINT64 clockFrequency_ = 0;
  Clock::time_point previousWake_;
  std::uint64_t framesWritten_ = 0;
  std::uint64_t ranOut_ = 0;
};

// The thread body. Starts and stops the render client itself; a failed start or a failed device
// call ends the run (startFailed or deviceLost, with stopRun).
void renderThreadMain(RenderContext context);

}  // namespace korvane::relay
