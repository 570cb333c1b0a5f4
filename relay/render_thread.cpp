#include "relay/render_thread.h"

#include <algorithm>
#include <mutex>

#include "relay/error_report.h"
#include "relay/output_analysis.h"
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

RenderSide::RenderSide(const RenderContext& context) : c_(context) {
  if (c_.analysis) {
    std::lock_guard<std::mutex> hold(c_.analysis->measureLock);
    c_.analysis->prepare(c_.outputRate);
  }
  // Fed by the capture side, a dry output asks for its whole queue at once.
  pipe_.prepare(c_.rate, c_.outputRate, c_.targetFill,
                c_.captureDriven ? c_.queueFrames : c_.periodFrames, c_.captureDriven,
                c_.inCaptureCycle);
  out_.assign(2 * static_cast<std::size_t>(c_.bufferFrames) + 128, 0.0f);
  if (c_.clock && FAILED(c_.clock->GetFrequency(&clockFrequency_))) clockFrequency_ = 0;
  previousWake_ = Clock::now();
}

void RenderSide::prefill() {
  BYTE* data = nullptr;
  if (SUCCEEDED(c_.renderClient->GetBuffer(c_.periodFrames, &data))) {
    c_.renderClient->ReleaseBuffer(c_.periodFrames, AUDCLNT_BUFFERFLAGS_SILENT);
    framesWritten_ = c_.periodFrames;
  }
}

bool RenderSide::pass() {
  std::uint32_t written = 0, held = 0;
  if (!c_.captureDriven) return write(true, written, held);
  // Fed by the capture side, one write may leave the padding where it was, on an output whose
  // padding leaves out what its next cycle takes (a PipeWire graph's, at a quantum above the
  // queue): the pass writes on until a write has brought the output to its queue, or the FIFO
  // has no more. It asks the output nothing more after that write: in the capture's cycle the
  // output may have played the cycle already, and its padding then leaves out the next cycle,
  // whose capture has not come yet; a write for that cycle would take the FIFO's margin (and
  // run it dry at a quantum above the queue). The drift controller sees the queue as the
  // writes left it.
  constexpr int kMostWrites = 64;
  bool wrote = false;
  for (int i = 0; i < kMostWrites; ++i) {
    if (!write(false, written, held)) return false;
    if (written == 0) break;
    wrote = true;
    if (held >= c_.queueFrames) break;
  }
  if (!wrote) return true;
  UINT32 queued = held;
  if (!c_.inCaptureCycle && FAILED(c_.client->GetCurrentPadding(&queued))) return false;
  const Clock::time_point now = Clock::now();
  const double dt = std::chrono::duration<double>(now - previousWake_).count();
  previousWake_ = now;
  pipe_.pass(*c_.shared, out_.data(), 0, now, dt, queued);
  return true;
}

void RenderSide::setQueueFrames(std::uint32_t frames) {
  frames = std::min(frames, c_.bufferFrames);
  if (!c_.captureDriven || frames == c_.queueFrames) return;
  c_.queueFrames = frames;
  pipe_.setQueueFrames(frames);
}

bool RenderSide::outputDroppedOut() const {
  // In periods of its own (PulseAudio) the padding reads none only once the server ran out. With
  // a render period of sound or more waiting in the FIFO the source did not run dry: the output
  // did, and the listener hears the gap all the same. Such run-outs count as underruns, so that a
  // machine that cannot keep the output fed in low-latency mode switches to Audio Safe Mode (a
  // source that runs dry drains the FIFO first and is counted when it refills).
  if (c_.inCaptureCycle) return false;
  const double period = static_cast<double>(c_.periodFrames) * c_.rate / c_.outputRate;
  return static_cast<double>(c_.shared->fifo.fill()) >= period;
}

bool RenderSide::write(bool timed, std::uint32_t& written, std::uint32_t& held) {
  UINT32 frames = c_.periodFrames;
  UINT32 queued = 0;
  if (!c_.exclusive) {
    if (FAILED(c_.client->GetCurrentPadding(&queued))) return false;
    // Fed by the capture side in periods of its own, an output that reads empty is refilled
    // whole, within the room it has now: on PulseAudio the padding reads none once after the
    // server ran out, while what was written since then still counts against the stream's buffer.
    UINT32 inBuffer = queued;
    if (c_.captureDriven && queued == 0) {
      if (pipe_.primed()) {
        ++ranOut_;
        if (outputDroppedOut()) c_.shared->underruns.fetch_add(1, std::memory_order_relaxed);
      }
      if (!c_.inCaptureCycle && FAILED(c_.client->GetCurrentPadding(&inBuffer))) return false;
    }
    if (c_.captureDriven) {
      frames = queued < c_.queueFrames
                   ? std::min(c_.bufferFrames - std::min(inBuffer, c_.bufferFrames),
                              c_.queueFrames - queued)
                   : 0;
      // A padding of none may hide how far the output is from its queue (it leaves out the
      // cycle's quantum): such a write stops a frame short of the queue, so that it cannot set
      // the cycle playing, and the padding after it is read, not inferred (see pass).
      if (c_.inCaptureCycle && queued == 0 && frames > 1) --frames;
    } else {
      frames = renderFramesToWrite(false, c_.periodFrames, c_.bufferFrames, queued);
    }
  }
  held = queued;
  if (frames == 0) return true;
  const Clock::time_point now = Clock::now();
  double dt = 0.0;
  if (timed) {
    dt = std::chrono::duration<double>(now - previousWake_).count();
    previousWake_ = now;
  }
  const RenderPipeline::Pass pass = pipe_.pass(*c_.shared, out_.data(), frames, now, dt, queued);
  if (pass.frames == 0) return true;
  BYTE* data = nullptr;
  if (FAILED(c_.renderClient->GetBuffer(pass.frames, &data))) return false;
  if (c_.analysis) c_.analysis->record(out_.data(), pass.frames);
  convertToDevice(out_.data(), pass.frames, c_.outputChannels, c_.outputSampleType, data);
  c_.renderClient->ReleaseBuffer(pass.frames, 0);
  held = queued + pass.frames;
  if (pass.primed && pass.produced == pass.frames && pass.sourceFrame >= 0.0 && c_.clock &&
      clockFrequency_ != 0)
    timestampFigures(c_, pipe_, pass, framesWritten_, clockFrequency_);
  framesWritten_ += pass.frames;
  // (Silence while the FIFO fills counts as written: the output is kept fed meanwhile.)
  written = !pass.primed || pass.produced == pass.frames ? pass.frames : 0;
  return true;
}

void renderThreadMain(RenderContext c) {
  EngineShared& sh = *c.shared;
  const AudioThreadHold thread("ovx-render", AVRT_PRIORITY_CRITICAL, c.client);
  RenderSide render(c);
  render.prefill();
  if (startStream(c.client, "IAudioClient::Start(render)", sh) && !stopRequested.load()) {
    while (!sh.stopRun.load()) {
      if (WaitForSingleObject(c.event, 200) == WAIT_OBJECT_0 && !render.pass()) {
        endRunAsLost(sh);
        break;
      }
      if (stopRequested.load()) break;
    }
  }
}

}  // namespace korvane::relay
