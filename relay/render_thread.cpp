#include "relay/render_thread.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "relay/error_report.h"
#include "relay/output_analysis.h"
#include "relay/render_pipeline.h"
#include "relay/service_status.h"
#include "relay/stream_thread.h"

namespace korvane::relay {

namespace {

// Latency of the pass's first output frame behind the source's presentation of the same frame,
// and the time until the device presents it. Left out when the clock or the timestamp cannot be
// read.
void timestampFigures(const RenderContext& c, const RenderPipeline& pipe,
                      const RenderPipeline::Pass& pass, std::uint64_t framesWritten,
                      UINT64 clockFrequency) {
  EngineShared& sh = *c.shared;
  UINT64 position = 0, qpcPosition = 0;
  if (FAILED(c.clock->GetPosition(&position, &qpcPosition))) return;
  std::uint64_t tsFrame = 0, tsQpc = 0;
  if (!sh.readTimestamp(tsFrame, tsQpc) || tsQpc == 0) return;
  const double outputTime = static_cast<double>(framesWritten) / c.outputRate -
                            static_cast<double>(position) / static_cast<double>(clockFrequency) +
                            static_cast<double>(qpcPosition) * 0.0000001;
  const double sourceTime = (pass.sourceFrame - static_cast<double>(tsFrame)) / c.rate +
                            static_cast<double>(tsQpc) * 0.0000001;
  const double latency = (outputTime - sourceTime) * 1000.0;
  if (latency > -100.0 && latency < 1000.0) {
    atomicAdd(sh.latencySum, latency);
    sh.latencyCount.fetch_add(1, std::memory_order_relaxed);
    atomicMin(sh.latencyMin, latency);
    atomicMax(sh.latencyMax, latency);
  }
  const double now = static_cast<double>(audio::performanceCounterNow()) * 0.0000001;
  atomicAdd(sh.outputLeadSum, (outputTime - now) * 1000.0);
  const double lastMin = pipe.lastMinFill();
  atomicAdd(sh.fifoMsSum, (lastMin > 0.0 ? lastMin : 0.0) * 1000.0 / c.rate);
  sh.renderSampleCount.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void renderThreadMain(RenderContext c) {
  using Clock = std::chrono::steady_clock;
  EngineShared& sh = *c.shared;
  const AudioThreadHold thread("ovx-render", AVRT_PRIORITY_CRITICAL, c.client);

  OutputAnalysis* analysis = c.analysis;
  if (analysis) {
    std::lock_guard<std::mutex> hold(analysis->measureLock);
    analysis->prepare(c.outputRate);
  }

  RenderPipeline pipe;
  pipe.prepare(c.rate, c.outputRate, c.targetFill, c.periodFrames);
  std::vector<float> out(2 * static_cast<std::size_t>(c.bufferFrames) + 128, 0.0f);
  UINT64 clockFrequency = 0;
  if (c.clock && FAILED(c.clock->GetFrequency(&clockFrequency))) clockFrequency = 0;

  Clock::time_point previousWake = Clock::now();
  std::uint64_t framesWritten = 0;
  BYTE* data = nullptr;
  if (SUCCEEDED(c.renderClient->GetBuffer(c.periodFrames, &data))) {
    c.renderClient->ReleaseBuffer(c.periodFrames, AUDCLNT_BUFFERFLAGS_SILENT);
    framesWritten = c.periodFrames;
  }

  if (startStream(c.client, "IAudioClient::Start(render)", sh) && !stopRequested.load()) {
    while (!sh.stopRun.load()) {
      if (WaitForSingleObject(c.event, 200) == WAIT_OBJECT_0) {
        UINT32 frames = c.periodFrames;
        bool lost = false;
        if (!c.exclusive) {
          UINT32 queued = 0;
          if (FAILED(c.client->GetCurrentPadding(&queued)))
            lost = true;
          else
            frames = renderFramesToWrite(false, c.periodFrames, c.bufferFrames, queued);
        }
        if (!lost && frames > 0) {
          const Clock::time_point now = Clock::now();
          const double dt = std::chrono::duration<double>(now - previousWake).count();
          previousWake = now;
          const RenderPipeline::Pass pass = pipe.pass(sh, out.data(), frames, now, dt);
          if (FAILED(c.renderClient->GetBuffer(frames, &data))) {
            lost = true;
          } else {
            if (analysis) analysis->record(out.data(), frames);
            convertToDevice(out.data(), frames, c.outputChannels, c.outputSampleType, data);
            c.renderClient->ReleaseBuffer(frames, 0);
            if (pass.primed && pass.produced == frames && pass.sourceFrame >= 0.0 && c.clock &&
                clockFrequency != 0)
              timestampFigures(c, pipe, pass, framesWritten, clockFrequency);
            framesWritten += frames;
          }
        }
        if (lost) {
          endRunAsLost(sh);
          break;
        }
      }
      if (stopRequested.load()) break;
    }
  }
}

}  // namespace korvane::relay
