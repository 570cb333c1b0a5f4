#include "relay/route_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "relay/capture_lateness.h"
#include "relay/capture_pipeline.h"
#include "relay/cpu_busy.h"
#include "relay/service_status.h"
#include "relay/stream_thread.h"

namespace korvane::relay {

namespace {

// The most margin the output keeps beyond the next packet for late packets (ms), within what
// its stream holds less a render period: the server's timing data may place what it played up to
// a millisecond or two back between a look at the padding and the write. Beside a parallel build
// the server's packets came up to 13 ms late on PulseAudio (its main thread, which carries them
// between the clients and the device threads, runs in the normal class): the 4 ms that the
// stream's buffer left let the output run dry at each, and the relay gave up the low latency; a
// margin of 12 ms at the most ran dry at a packet 13.1 ms late.
constexpr double kMostMarginMs = 16.0;

// How long the route looks at its processors before it starts (the run's monitor looks again
// once a second while it runs).
constexpr auto kBusyLook = std::chrono::milliseconds(100);

// For benchmarks (KORVANE_AUDIO_STATS naming a file): how late the capture's packets came, how
// often the output ran out all the same and how often with no packet late just before, and what
// margin the output kept for them.
void noteLateness(const CaptureLateness& lateness) {
  const char* path = std::getenv("KORVANE_AUDIO_STATS");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "ae")) {
    std::fprintf(f,
                 "capture lateness worst %.2f ms, late packets %llu, output ran out %llu "
                 "(%llu with the packets on time), output margin mean %.2f ms worst %.2f ms%s\n",
                 lateness.worstLatenessMs(),
                 static_cast<unsigned long long>(lateness.latePackets()),
                 static_cast<unsigned long long>(lateness.ranOut()),
                 static_cast<unsigned long long>(lateness.ranOutWithPacketsOnTime()),
                 lateness.meanMarginMs(), lateness.worstMarginMs(),
                 lateness.startedBusy() ? ", started on a busy machine" : "");
    std::fclose(f);
  }
}

}  // namespace

void routeThreadMain(CaptureContext cc, RenderContext rc) {
  EngineShared& sh = *cc.shared;
  // The hold stops the capture when the thread ends; the output is stopped after it.
  const AudioThreadHold thread("ovx-audio", AVRT_PRIORITY_CRITICAL, cc.client);

  CapturePipeline capture;
  capture.prepare(sh, *cc.processor, cc.channels, cc.sampleType, cc.signals,
                  maxCaptureStampAge(cc));
  RenderSide render(rc);
  render.prefill();

  // The margin beyond the next packet follows the capture's lateness, where it may.
  const bool followLateness = rc.marginFrames > 0 && rc.marginFrames <= rc.queueFrames;
  const std::uint32_t fixedFrames = followLateness ? rc.queueFrames - rc.marginFrames : 0;
  const double msPerFrame = 1000.0 / rc.outputRate;
  CaptureLateness lateness;
  std::uint64_t ranOut = 0;
  // On a machine with no processor time to spare the first late packet came a few seconds after
  // the start, before any margin had grown for it: such a route starts with the most, and while
  // the machine stays busy the margin does not shrink (a packet later than a spell's earlier ones
  // came once the margin had come down).
  if (followLateness) {
    const std::uint32_t slack = std::min(rc.periodFrames, rc.bufferFrames / 4);
    const double room =
        (std::max(rc.bufferFrames, rc.queueFrames + slack) - slack - fixedFrames) * msPerFrame;
    lateness.prepare(cc.rate, rc.marginFrames * msPerFrame, std::min(kMostMarginMs, room));
    BusyLook busy;
    std::this_thread::sleep_for(kBusyLook);
    if (busy.allBusySinceLast()) lateness.startBusy();
    sh.watchProcessors.store(true, std::memory_order_relaxed);
  }

  // In periods of their own the output starts once the capture has sent its first packet: its
  // silent first period would otherwise run out while the capture starts (the server counted an
  // underflow at each start). In the capture's cycle the output starts first, and its first
  // write makes it play.
  const bool outputFirst = rc.inCaptureCycle;
  const bool started = outputFirst ? startStream(rc.client, "IAudioClient::Start(render)", sh) &&
                                         startStream(cc.client, "IAudioClient::Start(capture)", sh)
                                   : startStream(cc.client, "IAudioClient::Start(capture)", sh);
  bool outputStarted = outputFirst;
  if (started && !stopRequested.load()) {
    while (!sh.stopRun.load()) {
      // A source that stops delivering still gets its output passes (silence, a dry spell),
      // unless the output plays only in the capture's cycles (whose quantum may be longer than
      // the wait). There the wait outlasts a cycle of the graph's usual quanta (2048 frames at
      // 48 kHz and below), so that it does not time out once a cycle.
      const DWORD wait = rc.inCaptureCycle ? 50 : 20;
      const bool woken = WaitForSingleObject(cc.event, wait) == WAIT_OBJECT_0;
      if (!outputStarted) {
        // (A failed look is reported by the drain below.) A source that sends nothing for a
        // whole wait gets its output started all the same.
        UINT32 waiting = 0;
        const bool failed = FAILED(cc.captureClient->GetNextPacketSize(&waiting));
        if (!failed && waiting == 0 && woken) continue;
        outputStarted = true;
        if (!failed && !startStream(rc.client, "IAudioClient::Start(render)", sh)) break;
      }
      if (!drainCapture(cc, capture, followLateness ? &lateness : nullptr)) break;
      if (followLateness) {
        if (sh.processorsBusy.load(std::memory_order_relaxed) &&
            sh.processorsBusy.exchange(false, std::memory_order_relaxed))
          lateness.holdWhileBusy();
        if (render.outputRanOut() != ranOut) {
          ranOut = render.outputRanOut();
          lateness.outputRanOut();
        }
        render.setQueueFrames(fixedFrames +
                              static_cast<std::uint32_t>(lateness.marginMs() / msPerFrame + 0.5));
      }
      if ((woken || !rc.inCaptureCycle) && !render.pass()) {
        endRunAsLost(sh);
        break;
      }
      if (stopRequested.load()) break;
    }
  }
  cc.client->Stop();
  rc.client->Stop();
  if (followLateness) noteLateness(lateness);
}

}  // namespace korvane::relay
