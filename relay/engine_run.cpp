#include "relay/engine_run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio-common/endpoints.h"
#include "audio-common/text_convert.h"
#include "platform/audio/audio_backend.h"
#include "platform/audio/com_holder.h"
#include "platform/audio/result_codes.h"
#include "platform/base/realtime_thread.h"
#include "relay/capture_thread.h"
#include "relay/cpu_busy.h"
#include "relay/diagnostic_taps.h"
#include "relay/endpoint_lookup.h"
#include "relay/engine_monitor.h"
#include "relay/engine_shared.h"
#include "relay/eq_cascade.h"
#include "relay/error_report.h"
#include "relay/output_analysis.h"
#include "relay/parametric_eq.h"
#include "relay/processor.h"
#include "relay/render_stream.h"
#include "relay/render_thread.h"
#include "relay/route_thread.h"
#include "relay/service_status.h"
#include "relay/stream_format.h"

namespace korvane::relay {

namespace {

using Clock = std::chrono::steady_clock;

// Ends a set-up step: the run ends with this code.
bool failWith(int& code, int value) {
  code = value;
  return false;
}

// A failed set-up call that the run cannot do without: its message, and the set-up failure code.
bool setupFailed(const char* what, HRESULT hr, int& code) {
  printHresultError(what, hr);
  return failWith(code, kRunDevicesMissing);
}

double ms100ns(REFERENCE_TIME t) { return static_cast<double>(t) * 0.0001; }

// The once-a-second watch over a streaming run. Returns the code it set (0, 4 or 5).
int runMonitor(EngineShared& shared, EngineMonitor& monitor, Processor& processor,
               const Options& options, Clock::time_point t0, Clock::time_point loopStart) {
  int code = kRunStopped;
  LiveControl& live = liveControl();
  if (stopRequested.load()) return code;
  // The processors this process may run on, the route's thread among them.
  BusyLook processors;
  while (!shared.stopRun.load()) {
    std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(1));
    if (shared.watchProcessors.load(std::memory_order_relaxed) && processors.allBusySinceLast())
      shared.processorsBusy.store(true, std::memory_order_relaxed);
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

// The two ends of the run, as the options or the defaults pick them.
struct Route {
  audio::DeviceInfo source;
  audio::DeviceInfo output;
  bool loopback = false;
  std::string sourceName;
  std::string outputName;
};

// The capture end: its stream, opened and not started. The event is declared first so that it
// outlives the stream that signals it.
struct CaptureSide {
  audio::HeldHandle event;  // empty: polled capture
  audio::Held<IMMDevice> device;
  audio::Held<IAudioClient> client;
  audio::Held<IAudioCaptureClient> capture;
  StreamFormat format;
  bool eventDriven = true;
  bool ownPeriod = false;  // in a packet of its own, shorter than the device period
  REFERENCE_TIME period = 0;
  UINT32 bufferFrames = 0;
};

// The output end: its stream, opened and not started; the event likewise comes first.
struct OutputSide {
  audio::HeldHandle event;
  audio::Held<IMMDevice> device;
  audio::Held<IAudioClient> client;
  RenderStream stream;
  audio::Held<IAudioRenderClient> render;
  audio::Held<IAudioClock> clock;  // optional: without it the latency figures are left out
  REFERENCE_TIME streamLatency = 0;
  std::string modeNote;
};

// The signal chain for the source format and the configuration messages it gave.
struct Chain {
  std::unique_ptr<Processor> processor;
  std::vector<std::string> messageLines;
};

// The set-up steps fill their part and return true, or return false with the run's code set.

// Picks the source (the named capture or loopback endpoint, else the virtual cable's output, else a
// loopback of the default output) and the output, and refuses a route that would feed back.
bool pickRoute(IMMDeviceEnumerator* enumerator, const Options& options, Route& route, int& code) {
  audio::DeviceInfo& source = route.source;
  std::wstring lookupError;
  if (!options.capture.empty()) {
    if (!audio::findEndpoint(enumerator, eCapture, platform::toWide(options.capture), source,
                             &lookupError)) {
      reportError(platform::toUtf8(lookupError));
      return failWith(code, kRunDevicesMissing);
    }
  } else if (!options.loopback.empty()) {
    route.loopback = true;
    if (options.loopback == "default") {
      if (!findDefaultEndpoint(enumerator, eRender, source)) {
        reportError("no default output device");
        return failWith(code, kRunDevicesMissing);
      }
    } else if (!audio::findEndpoint(enumerator, eRender, platform::toWide(options.loopback), source,
                                    &lookupError)) {
      reportError(platform::toUtf8(lookupError));
      return failWith(code, kRunDevicesMissing);
    }
  } else if (audio::findEndpoint(enumerator, eCapture, L"CABLE Output", source, nullptr)) {
    std::printf("virtual cable found: capturing \"%s\"\n", platform::toUtf8(source.name).c_str());
  } else {
    route.loopback = true;
    if (!findDefaultEndpoint(enumerator, eRender, source)) {
      reportError("no default output device");
      return failWith(code, kRunDevicesMissing);
    }
    std::printf("virtual cable not found: falling back to loopback of the default output \"%s\"\n",
                platform::toUtf8(source.name).c_str());
  }
  route.sourceName = platform::toUtf8(source.name);

  audio::DeviceInfo& output = route.output;
  if (!options.output.empty()) {
    if (!audio::findEndpoint(enumerator, eRender, platform::toWide(options.output), output,
                             &lookupError)) {
      reportError(platform::toUtf8(lookupError));
      return failWith(code, kRunDevicesMissing);
    }
  } else if (route.loopback) {
    std::fflush(stdout);
    std::fputs(
        "error: in loopback mode pass --output with a different device than the one being captured\n"
        "       (playing back into the captured device would feed back). Use --list to see devices.\n",
        stderr);
    return failWith(code, kRunFatal);
  } else if (!findDefaultEndpoint(enumerator, eRender, output)) {
    reportError("no default output device");
    return failWith(code, kRunDevicesMissing);
  }
  route.outputName = platform::toUtf8(output.name);

  // Guards against feeding the output back into the source.
  if (route.loopback && output.id == source.id) {
    reportError("output \"%s\" is the loopback source; that would feed back", route.outputName);
    return failWith(code, kRunFatal);
  }
  if (output.name.size() > 10 && output.name.find(L"CABLE Input") != std::wstring::npos) {
    reportError(
        "output is the virtual cable's input; choose your headphones as the output (Setup, or --output)");
    return failWith(code, kRunFatal);
  }
  return true;
}

// Both devices of the route, looked up before either stream is opened.
bool getDevices(IMMDeviceEnumerator* enumerator, const Route& route, CaptureSide& capture,
                OutputSide& output, int& code) {
  HRESULT hr = enumerator->GetDevice(route.source.id.c_str(), capture.device.out());
  if (FAILED(hr)) return setupFailed("GetDevice(source)", hr, code);
  hr = enumerator->GetDevice(route.output.id.c_str(), output.device.out());
  if (FAILED(hr)) return setupFailed("GetDevice(output)", hr, code);
  return true;
}

// The capture packet a shared capture stream asks for where the device allows shared streams a
// period of their own: the time a packet waits to be complete, and the step of the route thread.
// A longer packet costs more than its own length where the source's sink runs in shorter blocks:
// PulseAudio runs a sink at the lowest latency its streams ask for, the game's as well as this
// capture's (a player asking 10 ms gave the virtual cable 2.5 ms blocks), and a packet that is
// not a whole number of blocks is complete only at some of them, up to a block late, which the
// output's margin then grows to cover. On PulseAudio with such a player, against the server's
// loopback at 4 ms (5.4-7.4 ms): 2 ms packets 7.3-7.8 ms end to end at 2.7-3.2 % of a core,
// 3 ms 10.3 ms (2.6-2.8 %), 4 ms 9.8-10.4 ms (2.2-2.3 %), 5 ms (two blocks) 10.3 ms (2.2 %);
// every size above the blocks costs 2-3 ms and saves no more than 0.8 % of a core, while each
// block still wakes the thread (400 a second). (The pulse back end's shared periods go in whole
// milliseconds: a packet asked for 2.5 ms is 3 ms.)
constexpr double kCaptureFragmentMs = 2.0;

// A route's streams belong to one audio session of their own, told apart by a count.
GUID routeSession() {
  static std::atomic<std::uint32_t> runs{0};
  GUID g{0x6f767852, 0x6f75, 0x7465, {0, 0, 0, 0, 0, 0, 0, 0}};
  const std::uint32_t n = runs.fetch_add(1) + 1;
  std::memcpy(g.Data4 + 4, &n, sizeof n);
  return g;
}

// Opens the capture stream on the source's mix format: event-driven (in a packet of its own
// where the device allows it), or polled where a driver refuses event-driven loopback.
bool setUpCapture(CaptureSide& capture, bool loopback, LPCGUID session, int& code) {
  HRESULT hr =
      capture.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, capture.client.outVoid());
  if (FAILED(hr)) return setupFailed("Activate(source)", hr, code);

  audio::HeldMemory<WAVEFORMATEX> mix;
  hr = capture.client->GetMixFormat(mix.out());
  if (FAILED(hr) || !mix.get())
    return setupFailed("IAudioClient::GetMixFormat(capture)", FAILED(hr) ? hr : E_FAIL, code);
  capture.format = describeFormat(*mix.get());
  if (capture.format.sampleType == SampleType::Unsupported) {
    reportError("unsupported capture mix format");
    return failWith(code, kRunFatal);
  }
  REFERENCE_TIME captureMinPeriod = 0;
  hr = capture.client->GetDevicePeriod(&capture.period, &captureMinPeriod);
  if (FAILED(hr)) return setupFailed("IAudioClient::GetDevicePeriod(capture)", hr, code);
  const DWORD flags =
      AUDCLNT_STREAMFLAGS_EVENTCALLBACK | (loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0);
  const std::uint32_t ownPeriod =
      sharedStreamPeriod(capture.client.get(), *mix.get(), kCaptureFragmentMs);
  audio::Held<IAudioClient3> client3;
  if (ownPeriod != 0 &&
      SUCCEEDED(capture.client->QueryInterface(IID_IAudioClient3, client3.outVoid()))) {
    hr = client3->InitializeSharedAudioStream(flags, ownPeriod, mix.get(), session);
    capture.ownPeriod = SUCCEEDED(hr);
    if (SUCCEEDED(hr))
      capture.period = static_cast<REFERENCE_TIME>(
          static_cast<double>(ownPeriod) * 1e7 / capture.format.rate + 0.5);
  } else {
    hr = capture.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 200000, 0, mix.get(), session);
  }
  if (FAILED(hr) && loopback) {
    // Some drivers refuse event-driven loopback: capture polled instead.
    const HRESULT act =
        capture.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, capture.client.outVoid());
    if (FAILED(act)) return setupFailed("Activate(source)", act, code);
    hr = capture.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 200000,
                                    0, mix.get(), nullptr);
    capture.eventDriven = false;
  }
  if (FAILED(hr)) {
    if (hr == E_INVALIDARG || hr == E_ACCESSDENIED) {
      std::fflush(stdout);
      std::fprintf(
          stderr,
          "error: Windows refused audio capture (hr=0x%08lX). Antivirus audio/microphone protection\n"
          "       (antivirus mic protection) blocks capture this way: allow ovx_relay there, then "
          "retry.\n",
          static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
      return failWith(code, kRunFatal);
    }
    return setupFailed("IAudioClient::Initialize(capture)", hr, code);
  }
  if (capture.eventDriven) {
    capture.event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!capture.event) return setupFailed("CreateEvent(capture)", E_OUTOFMEMORY, code);
    hr = capture.client->SetEventHandle(capture.event.get());
    if (FAILED(hr)) return setupFailed("IAudioClient::SetEventHandle(capture)", hr, code);
  }
  hr = capture.client->GetService(IID_IAudioCaptureClient, capture.capture.outVoid());
  if (FAILED(hr)) return setupFailed("IAudioClient::GetService(capture)", hr, code);
  hr = capture.client->GetBufferSize(&capture.bufferFrames);
  if (FAILED(hr)) return setupFailed("IAudioClient::GetBufferSize(capture)", hr, code);
  return true;
}

// Opens the output stream: exclusive when the options allow it, but never on the default output,
// which every other program plays on.
bool setUpOutput(IMMDeviceEnumerator* enumerator, const Options& options, bool safe,
                 const Route& route, LPCGUID session, OutputSide& output, int& code) {
  output.event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!output.event) return setupFailed("CreateEvent(render)", E_OUTOFMEMORY, code);

  bool exclusiveWanted = !options.shared && !safe;
  if (exclusiveWanted && isDefaultOutput(enumerator, route.output.id)) {
    exclusiveWanted = false;
    output.modeNote =
        "Shared mode: " + route.outputName +
        " is the system default output, and exclusive mode would block sound from every other app.";
    std::printf("Output : %s\n", output.modeNote.c_str());
  }

  if (!openRenderStream(output.device.get(), exclusiveWanted, options.raw, output.client,
                        output.stream, output.event.get(), session))
    return failWith(code, kRunDevicesMissing);
  if (output.stream.format.sampleType == SampleType::Unsupported) {
    reportError("unsupported output format");
    return failWith(code, kRunFatal);
  }
  HRESULT hr = output.client->GetService(IID_IAudioRenderClient, output.render.outVoid());
  if (FAILED(hr)) return setupFailed("IAudioClient::GetService(render)", hr, code);
  if (FAILED(output.client->GetService(IID_IAudioClock, output.clock.outVoid())))
    output.clock.reset();
  hr = output.client->GetStreamLatency(&output.streamLatency);
  if (FAILED(hr)) return setupFailed("IAudioClient::GetStreamLatency(render)", hr, code);
  return true;
}

// Builds the signal chain for the source format; a configuration that fails (or runs out of
// memory) is fatal for the run.
bool buildChain(const Options& options, const StreamFormat& captureFormat, Chain& chain,
                int& code) {
  const int rate = static_cast<int>(captureFormat.rate);
  const int channels = static_cast<int>(captureFormat.channels);
  const ProcessorSettings settings = processorSettings(options, rate);
  std::string errorText;
  bool configured = false;
  try {
    chain.processor = std::make_unique<Processor>();
    configured =
        chain.processor->prepare(settings, channels, buildChannelMap(channels, captureFormat.mask),
                                 errorText, &chain.messageLines);
  } catch (const std::bad_alloc&) {
    errorText = "not enough memory for block " + std::to_string(options.block);
  } catch (const std::length_error&) {
    errorText = "not enough memory for block " + std::to_string(options.block);
  }
  if (!configured) {
    reportError("%s", errorText);
    return failWith(code, kRunFatal);
  }
  chain.processor->live = &liveControl();
  return true;
}

// Makes the run known: the running rate and block, and to a service its status and the EQ it
// holds (which then also names the chain's EQ line).
void publishRun(const Options& options, bool safe, const Route& route, const CaptureSide& capture,
                const OutputSide& output, Chain& chain) {
  const int rate = static_cast<int>(capture.format.rate);
  LiveControl& live = liveControl();
  offerRenderer(live, nullptr);
  runningRate.store(rate);
  runningBlock.store(options.block);
  ServiceStatus* status = activeServiceStatus.load();
  if (!status) return;
  std::lock_guard<std::mutex> hold(status->lock);
  // The service's EQ is the text it holds, not a file of the run's options: the route report
  // names that one.
  PeqSpec spec;
  if (!status->eqText.empty() && parseParametricEq(status->eqText, spec)) {
    auto eq = std::make_unique<EqCascade>();
    eq->prepare(spec, rate, 2);
    offerEq(live, std::move(eq));
    const std::string name =
        status->eqName.empty() ? "ParametricEQ text from setEq" : status->eqName;
    for (std::string& line : chain.messageLines)
      if (line.rfind("EQ: ", 0) == 0) line = eqLogLine(name, spec);
  }
  publishRunning(*status, rate,
                 nlohmann::json{{"source", route.sourceName},
                                {"output", route.outputName},
                                {"loopback", route.loopback},
                                {"exclusive", output.stream.exclusive},
                                {"raw", output.stream.raw},
                                {"safe", safe},
                                {"sampleRate", rate},
                                {"inputChannels", static_cast<int>(capture.format.channels)},
                                {"modeNote", output.modeNote}});
}

// The route report: both streams, the channel map and the chain's configuration.
void printRouteReport(const Options& options, double target, const Route& route,
                      const CaptureSide& capture, const OutputSide& output, const Chain& chain) {
  const int rate = static_cast<int>(capture.format.rate);
  const int channels = static_cast<int>(capture.format.channels);
  const RenderStream& stream = output.stream;
  const std::vector<std::int32_t>& map = chain.processor->channelMap();
  std::printf(
      "\nSource : %s%s\n         %d Hz, %d ch (%s, mask 0x%X), %s capture, buffer %u frames, engine period "
      "%.2f ms\n",
      route.sourceName.c_str(), route.loopback ? "  [loopback]" : "", rate, channels,
      sampleTypeName(capture.format.sampleType), static_cast<unsigned>(capture.format.mask),
      capture.eventDriven ? "event-driven" : "polled", static_cast<unsigned>(capture.bufferFrames),
      ms100ns(capture.period));
  std::printf("         channel map:");
  for (int i = 0; i < channels; ++i) {
    const int slot = i < static_cast<int>(map.size()) ? map[static_cast<std::size_t>(i)] : -1;
    std::printf(" %d->%s", i, slot < 0 ? "drop" : speakerName(slot));
  }
  std::printf(
      "\nOutput : %s\n         %s mode, %d Hz, %d ch (%s), buffer %u frames, period %.2f ms, stream latency "
      "%.2f ms\n",
      route.outputName.c_str(), stream.exclusive ? "EXCLUSIVE" : "shared",
      static_cast<int>(stream.format.rate), static_cast<int>(stream.format.channels),
      sampleTypeName(stream.format.sampleType), static_cast<unsigned>(stream.bufferFrames),
      stream.periodMs, ms100ns(output.streamLatency));
  if (options.raw)
    std::printf("         RAW mode %s\n", stream.raw
                                              ? "on (device effects skipped)"
                                              : "not offered by this driver (normal processing)");
  for (const std::string& line : chain.messageLines) std::printf("DSP    : %s\n", line.c_str());
  std::printf(
      "DSP    : block %zu frames (%.2f ms), FIFO min-fill target %.2f ms, rate %d -> %d Hz%s\n\n",
      static_cast<std::size_t>(options.block), static_cast<double>(options.block) * 1000.0 / rate,
      target, rate, static_cast<int>(stream.format.rate), options.bypass ? ", BYPASS" : "");
  std::fflush(stdout);
}

// The audio threads of a run: one for the route, or a render and a capture thread.
struct Threads {
  std::thread render;
  std::thread capture;
  bool started = true;
};

// Starts the audio threads on the opened streams; when a thread cannot be started the run is
// stopped. An event-driven capture and a shared output that both run in short periods of their
// own get one thread for both: each packet goes on to the output in its own wake-up, and the
// output is kept at one capture packet, what the sink takes ahead and a margin of at least one
// render period that late packets grow (within what the stream holds; see capture_lateness.h).
// A back end that plays the output in the cycle of its capture (a PipeWire graph) also gets one
// thread: there the output's padding leaves out what the cycle plays, and it is kept at a period
// and a quarter, as the render thread keeps it.
// Elsewhere (device periods, exclusive or polled streams) each side has its thread.
Threads startThreads(EngineShared& shared, double target, const CaptureSide& capture,
                     const OutputSide& output, Processor& processor) {
  const int rate = static_cast<int>(capture.format.rate);
  const RenderStream& stream = output.stream;
  const std::shared_ptr<audio::AudioBackend> backend = audio::currentAudioBackend();
  const bool sameCycle =
      capture.eventDriven && !stream.exclusive && backend && backend->playsOutputInCaptureCycle();
  const bool oneThread = sameCycle || (capture.eventDriven && !stream.exclusive &&
                                       capture.ownPeriod && stream.ownPeriod);
  const auto packetFrames = static_cast<std::uint32_t>(
      static_cast<double>(capture.period) * stream.format.rate / 1e7 + 0.5);
  // In periods of its own, what the sink takes ahead of playing (on PulseAudio half a period,
  // see platform/audio/pulse_streams.cpp) counts as queued but is no margin: it is kept on top.
  const std::uint32_t queueFrames =
      sameCycle ? stream.periodFrames + stream.periodFrames / 4
                : std::min(stream.bufferFrames,
                           stream.periodFrames + stream.periodFrames / 2 + packetFrames);
  // The target is the margin kept ahead of the output. With one thread the output always holds
  // a render period of it beyond the packet being written (a quarter period beyond the cycle it
  // plays, in the capture's cycle), and the FIFO the rest.
  const double outputMarginMs = sameCycle ? stream.periodMs / 4 : stream.periodMs;
  const double fifoTargetMs = oneThread ? std::max(target - outputMarginMs, 0.0) : target;
  const RenderContext rc{
      .shared = &shared,
      .targetFill = rate * fifoTargetMs * 0.001,
      .rate = rate,
      .outputRate = static_cast<int>(stream.format.rate),
      .outputChannels = static_cast<int>(stream.format.channels),
      .outputSampleType = stream.format.sampleType,
      .bufferFrames = stream.bufferFrames,
      .periodFrames = stream.periodFrames,
      .exclusive = stream.exclusive,
      .event = output.event.get(),
      .clock = output.clock.get(),
      .renderClient = output.render.get(),
      .client = output.client.get(),
      .analysis = &outputAnalysis(),
      .captureDriven = oneThread,
      .queueFrames = queueFrames,
      // (The render period beyond the packet is the margin, at its least.)
      .marginFrames = oneThread && !sameCycle ? std::min(stream.periodFrames, queueFrames) : 0,
      .inCaptureCycle = sameCycle,
  };
  const CaptureContext cc{
      .shared = &shared,
      .processor = &processor,
      .rate = rate,
      .channels = static_cast<int>(capture.format.channels),
      .bits = static_cast<int>(capture.format.bits),
      .blockAlign = static_cast<int>(capture.format.blockAlign),
      .mask = capture.format.mask,
      .sampleType = capture.format.sampleType,
      .event = capture.event.get(),
      .captureClient = capture.capture.get(),
      .client = capture.client.get(),
      .signals = {.testSignalMode = &testSignalMode, .taps = &diagnosticTaps()},
      .bufferFrames = capture.bufferFrames,
  };
  Threads threads;
  try {
    if (oneThread) {
      threads.render = std::thread(routeThreadMain, cc, rc);
    } else {
      threads.render = std::thread(renderThreadMain, rc);
      threads.capture = std::thread(captureThreadMain, cc);
    }
  } catch (const std::system_error& e) {
    reportError("cannot start the audio threads (%s)", e.what());
    threads.started = false;
    shared.stopRun.store(true);
  }
  return threads;
}

// What the once-a-second watch needs to know of the run.
MonitorSettings monitorSettings(const Options& options, bool safe, double target,
                                const Route& route, const CaptureSide& capture,
                                const OutputSide& output) {
  return MonitorSettings{
      .block = static_cast<std::size_t>(options.block),
      .quiet = options.quiet,
      .safe = safe,
      .rate = static_cast<int>(capture.format.rate),
      .capturePeriodMs = ms100ns(capture.period),
      .periodMs = output.stream.periodMs,
      .targetMs = target,
      .source = route.sourceName,
      .output = route.outputName,
      .exclusive = output.stream.exclusive,
  };
}

// Stops and joins the threads, prints the run's summary and gives the run's final code: a lost
// device or a failed start outweighs what the watch decided.
int finishRun(EngineShared& shared, Threads& threads, const EngineMonitor& monitor, int code) {
  shared.stopRun.store(true);
  if (threads.render.joinable()) threads.render.join();
  if (threads.capture.joinable()) threads.capture.join();
  timeEndPeriod(1);
  std::fputs(
      monitor
          .summary(shared.underruns.load(), shared.overflows.load(), shared.discontinuities.load())
          .c_str(),
      stdout);
  std::fflush(stdout);
  if (shared.deviceLost.load())
    code = kRunDeviceLost;
  else if (shared.startFailed.load() || !threads.started)
    code = kRunDevicesMissing;
  runningRate.store(0);
  runningBlock.store(0);
  return code;
}

}  // namespace

int runEngine(IMMDeviceEnumerator* enumerator, Options options, bool safe,
              Clock::time_point loopStart) {
  const double target = safe ? std::max(options.targetMs, 10.0) : options.targetMs;
  int code = kRunStopped;

  Route route;
  if (!pickRoute(enumerator, options, route, code)) return code;
  CaptureSide capture;
  OutputSide output;
  if (!getDevices(enumerator, route, capture, output, code)) return code;
  // The route's streams name one audio session where one thread serves it (the output offers
  // periods of its own).
  const GUID routeGuid = routeSession();
  const LPCGUID session = offersSharedStreamPeriods(output.device.get()) ? &routeGuid : nullptr;
  if (!setUpCapture(capture, route.loopback, session, code)) return code;
  if (!setUpOutput(enumerator, options, safe, route, session, output, code)) return code;
  Chain chain;
  if (!buildChain(options, capture.format, chain, code)) return code;

  publishRun(options, safe, route, capture, output, chain);
  printRouteReport(options, target, route, capture, output, chain);

  EngineShared shared;
  shared.reset(static_cast<int>(capture.format.rate));
  timeBeginPeriod(1);
  Threads threads = startThreads(shared, target, capture, output, *chain.processor);
  const Clock::time_point t0 = Clock::now();
  if (safe) std::printf("AUDIO SAFE MODE: shared output, %.1f ms safety margin\n", target);
  std::fflush(stdout);
  devicesChanged.store(false);

  EngineMonitor monitor(monitorSettings(options, safe, target, route, capture, output));
  code = threads.started ? runMonitor(shared, monitor, *chain.processor, options, t0, loopStart)
                         : kRunStopped;
  return finishRun(shared, threads, monitor, code);
}

}  // namespace korvane::relay
