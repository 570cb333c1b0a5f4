#include "relay/engine_run.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio-common/endpoints.h"
#include "audio-common/text_convert.h"
#include "platform/audio/com_holder.h"
#include "platform/audio/result_codes.h"
#include "platform/base/realtime_thread.h"
#include "relay/capture_thread.h"
#include "relay/diagnostic_taps.h"
#include "relay/endpoint_lookup.h"
#include "relay/engine_monitor.h"
#include "relay/engine_shared.h"
#include "relay/eq_cascade.h"
#include "relay/error_report.h"
#include "relay/parametric_eq.h"
#include "relay/processor.h"
#include "relay/render_stream.h"
#include "relay/render_thread.h"
#include "relay/service_status.h"
#include "relay/stream_format.h"

namespace {

using Clock = std::chrono::steady_clock;

// A failed set-up call that the run cannot do without: its message, and the set-up failure code.
int setupFailed(const char* what, HRESULT hr) {
  printHresultError(what, hr);
  return kRunDevicesMissing;
}

double ms100ns(REFERENCE_TIME t) { return static_cast<double>(t) * 0.0001; }

// The once-a-second watch over a streaming run. Returns the code it set (0, 4 or 5).
int runMonitor(EngineShared& shared, EngineMonitor& monitor, Processor& processor,
               const Options& options, Clock::time_point t0, Clock::time_point loopStart) {
  int code = kRunStopped;
  LiveControl& live = liveControl();
  if (stopRequested.load()) return code;
  while (!shared.stopRun.load()) {
    std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(1));
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - t0).count();
    const double maxDspUs = processor.maxDspUs.exchange(0.0);
    const SecondFigures f = monitor.take(shared, elapsed, maxDspUs);
    monitor.account(f);
    if (monitor.lineDue()) {
      std::fputs(EngineMonitor::statisticsLine(f).c_str(), stdout);
      std::fflush(stdout);
    }
    sweepRetired(live);
    if (ServiceStatus* status = activeServiceStatus.load()) {
      std::lock_guard<std::mutex> hold(status->lock);
      EngineMonitor::writeSecondStats(status->stats, f);
      appendStats(status->stats);
    }
    if (restartRequested.exchange(false)) {
      code = kRunRestart;
      shared.stopRun.store(true);
    }
    if (options.seconds > 0 &&
        std::chrono::duration<double>(now - loopStart).count() >= options.seconds)
      stopRequested.store(true);
    if (devicesChanged.exchange(false)) {
      std::fputs("device change detected: restarting the audio streams\n", stdout);
      std::fflush(stdout);
      code = kRunRestart;
      shared.stopRun.store(true);
    }
    if (monitor.dropoutSwitch(f.underruns)) {
      std::fputs("too many dropouts in low-latency mode\n", stdout);
      std::fflush(stdout);
      code = kRunSafeMode;
      shared.stopRun.store(true);
    }
    if (stopRequested.load()) break;
  }
  return code;
}

}  // namespace

int runEngine(IMMDeviceEnumerator* enumerator, Options options, bool safe,
              Clock::time_point loopStart) {
  const double target = safe ? std::max(options.targetMs, 10.0) : options.targetMs;

  // Source.
  DeviceInfo source;
  bool loopback = false;
  std::wstring lookupError;
  if (!options.capture.empty()) {
    if (!findEndpoint(enumerator, eCapture, toWide(options.capture), source, &lookupError)) {
      reportError(toUtf8(lookupError));
      return kRunDevicesMissing;
    }
  } else if (!options.loopback.empty()) {
    loopback = true;
    if (options.loopback == "default") {
      if (!findDefaultEndpoint(enumerator, eRender, source)) {
        reportError("no default output device");
        return kRunDevicesMissing;
      }
    } else if (!findEndpoint(enumerator, eRender, toWide(options.loopback), source, &lookupError)) {
      reportError(toUtf8(lookupError));
      return kRunDevicesMissing;
    }
  } else if (findEndpoint(enumerator, eCapture, L"CABLE Output", source, nullptr)) {
    std::printf("VB-CABLE found: capturing \"%s\"\n", toUtf8(source.name).c_str());
  } else {
    loopback = true;
    if (!findDefaultEndpoint(enumerator, eRender, source)) {
      reportError("no default output device");
      return kRunDevicesMissing;
    }
    std::printf("VB-CABLE not found: falling back to loopback of the default output \"%s\"\n",
                toUtf8(source.name).c_str());
  }
  const std::string sourceName = toUtf8(source.name);

  // Output.
  DeviceInfo output;
  if (!options.output.empty()) {
    if (!findEndpoint(enumerator, eRender, toWide(options.output), output, &lookupError)) {
      reportError(toUtf8(lookupError));
      return kRunDevicesMissing;
    }
  } else if (loopback) {
    std::fflush(stdout);
    std::fputs(
        "error: in loopback mode pass --output with a different device than the one being captured\n"
        "       (playing back into the captured device would feed back). Use --list to see devices.\n",
        stderr);
    return kRunFatal;
  } else if (!findDefaultEndpoint(enumerator, eRender, output)) {
    reportError("no default output device");
    return kRunDevicesMissing;
  }
  const std::string outputName = toUtf8(output.name);

  // Guards against feeding the output back into the source.
  if (loopback && output.id == source.id) {
    reportError("output \"%s\" is the loopback source; that would feed back", outputName);
    return kRunFatal;
  }
  if (output.name.size() > 10 && output.name.find(L"CABLE Input") != std::wstring::npos) {
    reportError("output is VB-CABLE's input; choose your headphones with --output");
    return kRunFatal;
  }

  // Devices. The events are declared first so that they outlive every stream that signals them.
  HeldHandle captureEvent, renderEvent;
  Held<IMMDevice> sourceDevice, outputDevice;
  Held<IAudioClient> captureClient;
  HRESULT hr = enumerator->GetDevice(source.id.c_str(), sourceDevice.out());
  if (FAILED(hr)) return setupFailed("GetDevice(source)", hr);
  hr = enumerator->GetDevice(output.id.c_str(), outputDevice.out());
  if (FAILED(hr)) return setupFailed("GetDevice(output)", hr);
  hr = sourceDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, captureClient.outVoid());
  if (FAILED(hr)) return setupFailed("Activate(source)", hr);

  // Capture stream.
  HeldMemory<WAVEFORMATEX> mix;
  hr = captureClient->GetMixFormat(mix.out());
  if (FAILED(hr) || !mix.get())
    return setupFailed("IAudioClient::GetMixFormat(capture)", FAILED(hr) ? hr : E_FAIL);
  const StreamFormat captureFormat = describeFormat(*mix.get());
  if (captureFormat.sampleType == SampleType::Unsupported) {
    reportError("unsupported capture mix format");
    return kRunFatal;
  }
  REFERENCE_TIME capturePeriod = 0, captureMinPeriod = 0;
  hr = captureClient->GetDevicePeriod(&capturePeriod, &captureMinPeriod);
  if (FAILED(hr)) return setupFailed("IAudioClient::GetDevicePeriod(capture)", hr);
  bool eventDriven = true;
  hr = captureClient->Initialize(
      AUDCLNT_SHAREMODE_SHARED,
      AUDCLNT_STREAMFLAGS_EVENTCALLBACK | (loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0), 200000, 0,
      mix.get(), nullptr);
  if (FAILED(hr) && loopback) {
    // Some drivers refuse event-driven loopback: capture polled instead.
    const HRESULT act =
        sourceDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, captureClient.outVoid());
    if (FAILED(act)) return setupFailed("Activate(source)", act);
    hr = captureClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 200000,
                                   0, mix.get(), nullptr);
    eventDriven = false;
  }
  if (FAILED(hr)) {
    if (hr == E_INVALIDARG || hr == E_ACCESSDENIED) {
      std::fflush(stdout);
      std::fprintf(
          stderr,
          "error: Windows refused audio capture (hr=0x%08lX). Antivirus audio/microphone protection\n"
          "       (antivirus mic protection) blocks capture this way: allow ovx_relay.exe there, then "
          "retry.\n",
          static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
      return kRunFatal;
    }
    return setupFailed("IAudioClient::Initialize(capture)", hr);
  }
  if (eventDriven) {
    captureEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!captureEvent) return setupFailed("CreateEvent(capture)", E_OUTOFMEMORY);
    hr = captureClient->SetEventHandle(captureEvent.get());
    if (FAILED(hr)) return setupFailed("IAudioClient::SetEventHandle(capture)", hr);
  }
  Held<IAudioCaptureClient> capture;
  hr = captureClient->GetService(IID_IAudioCaptureClient, capture.outVoid());
  if (FAILED(hr)) return setupFailed("IAudioClient::GetService(capture)", hr);
  UINT32 captureBufferFrames = 0;
  hr = captureClient->GetBufferSize(&captureBufferFrames);
  if (FAILED(hr)) return setupFailed("IAudioClient::GetBufferSize(capture)", hr);
  renderEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!renderEvent) return setupFailed("CreateEvent(render)", E_OUTOFMEMORY);

  // Output mode: never exclusive on the default output, which every other program plays on.
  bool exclusiveWanted = !options.shared && !safe;
  std::string modeNote;
  if (exclusiveWanted && isDefaultOutput(enumerator, output.id)) {
    exclusiveWanted = false;
    modeNote =
        "Shared mode: " + outputName +
        " is the Windows default output, and exclusive mode would block sound from every other app.";
    std::printf("Output : %s\n", modeNote.c_str());
  }

  Held<IAudioClient> renderClient;
  RenderStream stream;
  if (!openRenderStream(outputDevice.get(), exclusiveWanted, options.raw, renderClient.out(),
                        stream, renderEvent.get()))
    return kRunDevicesMissing;
  if (stream.format.sampleType == SampleType::Unsupported) {
    reportError("unsupported output format");
    return kRunFatal;
  }
  Held<IAudioRenderClient> render;
  hr = renderClient->GetService(IID_IAudioRenderClient, render.outVoid());
  if (FAILED(hr)) return setupFailed("IAudioClient::GetService(render)", hr);
  Held<IAudioClock> clock;  // optional: without it the latency figures are left out
  if (FAILED(renderClient->GetService(IID_IAudioClock, clock.outVoid()))) clock.reset();
  REFERENCE_TIME streamLatency = 0;
  hr = renderClient->GetStreamLatency(&streamLatency);
  if (FAILED(hr)) return setupFailed("IAudioClient::GetStreamLatency(render)", hr);

  // Signal chain for the source format.
  const int rate = static_cast<int>(captureFormat.rate);
  const int channels = static_cast<int>(captureFormat.channels);
  const ProcessorSettings settings = processorSettings(options, rate);
  LiveControl& live = liveControl();
  std::unique_ptr<Processor> processor;
  std::vector<std::string> messageLines;
  {
    std::string errorText;
    bool configured = false;
    try {
      processor = std::make_unique<Processor>();
      configured =
          processor->configure(settings, channels, buildChannelMap(channels, captureFormat.mask),
                               errorText, &messageLines);
    } catch (const std::bad_alloc&) {
      errorText = "not enough memory for block " + std::to_string(options.block);
    } catch (const std::length_error&) {
      errorText = "not enough memory for block " + std::to_string(options.block);
    }
    if (!configured) {
      reportError("%s", errorText);
      return kRunFatal;
    }
  }
  processor->live = &live;

  // Publish the run.
  offerRenderer(live, nullptr);
  runningRate.store(rate);
  runningBlock.store(options.block);
  if (ServiceStatus* status = activeServiceStatus.load()) {
    std::lock_guard<std::mutex> hold(status->lock);
    // The service's EQ is the text it holds, not a file of the run's options: the route report
    // names that one.
    PeqSpec spec;
    if (!status->eqText.empty() && parseParametricEq(status->eqText, spec)) {
      auto eq = std::make_unique<EqCascade>();
      eq->build(spec, rate, 2);
      offerEq(live, std::move(eq));
      const std::string name =
          status->eqName.empty() ? "ParametricEQ text from setEq" : status->eqName;
      for (std::string& line : messageLines)
        if (line.rfind("EQ: ", 0) == 0) line = eqLogLine(name, spec);
    }
    publishRunning(*status, rate,
                   nlohmann::json{{"source", sourceName},
                                  {"output", outputName},
                                  {"loopback", loopback},
                                  {"exclusive", stream.exclusive},
                                  {"raw", stream.raw},
                                  {"safe", safe},
                                  {"sampleRate", rate},
                                  {"inputChannels", channels},
                                  {"modeNote", modeNote}});
  }

  // Route report.
  const std::vector<std::int32_t>& map = processor->channelMap();
  std::printf(
      "\nSource : %s%s\n         %d Hz, %d ch (%s, mask 0x%X), %s capture, buffer %u frames, engine period "
      "%.2f ms\n",
      sourceName.c_str(), loopback ? "  [loopback]" : "", rate, channels,
      sampleTypeName(captureFormat.sampleType), static_cast<unsigned>(captureFormat.mask),
      eventDriven ? "event-driven" : "polled", static_cast<unsigned>(captureBufferFrames),
      ms100ns(capturePeriod));
  std::printf("         channel map:");
  for (int i = 0; i < channels; ++i) {
    const int slot = i < static_cast<int>(map.size()) ? map[static_cast<std::size_t>(i)] : -1;
    std::printf(" %d->%s", i, slot < 0 ? "drop" : speakerName(slot));
  }
  std::printf(
      "\nOutput : %s\n         %s mode, %d Hz, %d ch (%s), buffer %u frames, period %.2f ms, stream latency "
      "%.2f ms\n",
      outputName.c_str(), stream.exclusive ? "EXCLUSIVE" : "shared",
      static_cast<int>(stream.format.rate), static_cast<int>(stream.format.channels),
      sampleTypeName(stream.format.sampleType), static_cast<unsigned>(stream.bufferFrames),
      stream.periodMs, ms100ns(streamLatency));
  if (options.raw)
    std::printf("         RAW mode %s\n", stream.raw
                                              ? "on (device effects skipped)"
                                              : "not offered by this driver (normal processing)");
  for (const std::string& line : messageLines) std::printf("DSP    : %s\n", line.c_str());
  std::printf(
      "DSP    : block %zu frames (%.2f ms), FIFO min-fill target %.2f ms, rate %d -> %d Hz%s\n\n",
      static_cast<std::size_t>(options.block), static_cast<double>(options.block) * 1000.0 / rate,
      target, rate, static_cast<int>(stream.format.rate), options.bypass ? ", BYPASS" : "");
  std::fflush(stdout);
  mix.reset();

  // Start.
  EngineShared shared;
  shared.reset(rate);
  timeBeginPeriod(1);
  RenderContext rc;
  rc.shared = &shared;
  rc.targetFill = rate * target * 0.001;
  rc.rate = rate;
  rc.outputRate = static_cast<int>(stream.format.rate);
  rc.outputChannels = static_cast<int>(stream.format.channels);
  rc.outputSampleType = stream.format.sampleType;
  rc.bufferFrames = stream.bufferFrames;
  rc.periodFrames = stream.periodFrames;
  rc.exclusive = stream.exclusive;
  rc.event = renderEvent.get();
  rc.clock = clock.get();
  rc.renderClient = render.get();
  rc.client = renderClient.get();
  CaptureContext cc;
  cc.shared = &shared;
  cc.processor = processor.get();
  cc.rate = rate;
  cc.channels = channels;
  cc.bits = static_cast<int>(captureFormat.bits);
  cc.blockAlign = static_cast<int>(captureFormat.blockAlign);
  cc.mask = captureFormat.mask;
  cc.sampleType = captureFormat.sampleType;
  cc.event = captureEvent.get();
  cc.captureClient = capture.get();
  cc.client = captureClient.get();

  std::thread renderThread, captureThread;
  bool threadsStarted = true;
  try {
    renderThread = std::thread(renderThreadMain, rc);
    captureThread = std::thread(captureThreadMain, cc);
  } catch (const std::system_error& e) {
    reportError("cannot start the audio threads (%s)", e.what());
    threadsStarted = false;
    shared.stopRun.store(true);
  }
  const Clock::time_point t0 = Clock::now();
  if (safe) std::printf("AUDIO SAFE MODE: shared output, %.1f ms safety margin\n", target);
  std::fflush(stdout);
  devicesChanged.store(false);

  MonitorSettings ms;
  ms.block = static_cast<std::size_t>(options.block);
  ms.quiet = options.quiet;
  ms.safe = safe;
  ms.rate = rate;
  ms.capturePeriodMs = ms100ns(capturePeriod);
  ms.periodMs = stream.periodMs;
  ms.targetMs = target;
  ms.source = sourceName;
  ms.output = outputName;
  ms.exclusive = stream.exclusive;
  EngineMonitor monitor(ms);
  int code = threadsStarted ? runMonitor(shared, monitor, *processor, options, t0, loopStart)
                            : kRunStopped;

  // End.
  shared.stopRun.store(true);
  if (renderThread.joinable()) renderThread.join();
  if (captureThread.joinable()) captureThread.join();
  timeEndPeriod(1);
  std::fputs(
      monitor
          .summary(shared.underruns.load(), shared.overflows.load(), shared.discontinuities.load())
          .c_str(),
      stdout);
  std::fflush(stdout);
  if (shared.deviceLost.load())
    code = kRunDeviceLost;
  else if (shared.startFailed.load() || !threadsStarted)
    code = kRunDevicesMissing;
  runningRate.store(0);
  runningBlock.store(0);
  return code;
}
