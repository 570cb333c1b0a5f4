/*
 * Runs the capture stream: the thread body waits for an event or a short sleep, then drainCapture
 * passes the waiting packets through the pipeline until none is left. Either stop flag ends the
 * loop between drains, and a failed device call ends it through drainCapture's false.
 */
#include "relay/capture_thread.h"

#include <chrono>
#include <thread>

#include "relay/capture_lateness.h"
#include "relay/capture_pipeline.h"
#include "relay/error_report.h"
#include "relay/service_status.h"
#include "relay/stream_thread.h"

namespace korvane::relay {

std::uint64_t maxCaptureStampAge(const CaptureContext& c) {
  if (c.bufferFrames == 0 || c.rate <= 0) return 0;
  // Widened to 64 bits before the multiplication, which would overflow 32. 1440 frames at 48000
  // give 300000 units, and with the 10 ms on top 400000.
  return static_cast<std::uint64_t>(c.bufferFrames) * 10'000'000u / static_cast<unsigned>(c.rate) +
         100'000u;
}

bool drainCapture(const CaptureContext& c, CapturePipeline& pipeline, CaptureLateness* lateness) {
  EngineShared& sh = *c.shared;
  UINT32 size = 0;
  HRESULT hr = c.captureClient->GetNextPacketSize(&size);
  const char* failed = "IAudioCaptureClient::GetNextPacketSize";
  while (SUCCEEDED(hr) && size != 0) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 qpc = 0;
    hr = c.captureClient->GetBuffer(&data, &frames, &flags, nullptr, &qpc);
    if (FAILED(hr)) {
      failed = "IAudioCaptureClient::GetBuffer";
      break;
    }
    // Both cases leave hr a success code, so the drain ends normally and returns true.
    if (hr == AUDCLNT_S_BUFFER_EMPTY || frames == 0) break;
    const auto arrival = static_cast<std::uint64_t>(audio::performanceCounterNow());
    if (lateness)
      lateness->packet(frames, arrival, (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0);
    pipeline.takePacket(data, frames, flags);
    // The packet's bytes may not be read after this, so takePacket comes before it; the signal
    // chain runs after it and does not hold up the device's buffer.
    c.captureClient->ReleaseBuffer(frames);
    pipeline.finishPacket(frames, flags, qpc,
                          static_cast<std::uint64_t>(audio::performanceCounterNow()));
    hr = c.captureClient->GetNextPacketSize(&size);
  }
  if (FAILED(hr)) {
    printHresultError(failed, hr);
    endRunAsLost(sh);
    return false;
  }
  return true;
}

void captureThreadMain(CaptureContext c) {
  EngineShared& sh = *c.shared;
  const AudioThreadHold thread("ovx-capture", AVRT_PRIORITY_HIGH, c.client);

  CapturePipeline pipeline;
  pipeline.prepare(sh, *c.processor, c.channels, c.sampleType, c.signals, maxCaptureStampAge(c));

  if (startStream(c.client, "IAudioClient::Start(capture)", sh) && !stopRequested.load()) {
    while (!sh.stopRun.load()) {
      // The timeout lets the stop flags be checked even when the device signals nothing.
      if (c.event)
        WaitForSingleObject(c.event, 20);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!drainCapture(c, pipeline)) break;
      if (stopRequested.load()) break;
    }
  }
}

}  // namespace korvane::relay
