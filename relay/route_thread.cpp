#include "relay/route_thread.h"

#include "relay/capture_pipeline.h"
#include "relay/service_status.h"
#include "relay/stream_thread.h"

namespace korvane::relay {

void routeThreadMain(CaptureContext cc, RenderContext rc) {
  EngineShared& sh = *cc.shared;
  // The hold stops the capture when the thread ends; the output is stopped after it.
  const AudioThreadHold thread("ovx-audio", AVRT_PRIORITY_CRITICAL, cc.client);

  CapturePipeline capture;
  capture.prepare(sh, *cc.processor, cc.channels, cc.sampleType, cc.signals,
                  maxCaptureStampAge(cc));
  RenderSide render(rc);
  render.prefill();

  const bool started = startStream(rc.client, "IAudioClient::Start(render)", sh) &&
                       startStream(cc.client, "IAudioClient::Start(capture)", sh);
  if (started && !stopRequested.load()) {
    while (!sh.stopRun.load()) {
      // A source that stops delivering still gets its output passes (silence, a dry spell),
      // unless the output plays only in the capture's cycles (whose quantum may be longer than
      // the wait).
      const bool woken = WaitForSingleObject(cc.event, 20) == WAIT_OBJECT_0;
      if (!drainCapture(cc, capture)) break;
      if ((woken || !rc.inCaptureCycle) && !render.pass()) {
        endRunAsLost(sh);
        break;
      }
      if (stopRequested.load()) break;
    }
  }
  cc.client->Stop();
  rc.client->Stop();
}

}  // namespace korvane::relay
