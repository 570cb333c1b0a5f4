/*
 * A run goes from the command line to an exit code: parse, then either list the audio applications
 * or open the output, start one thread per source and run the mix loop on the calling thread. The
 * sources and flags sit in one shared object, which the source threads, the stdin thread and the
 * mix loop all use. Shutdown goes the other way: the loop ends, stop is set, the output stops and
 * the source threads are joined. Exit code 2 stands for unusable arguments or an output name not
 * found, 1 for an output that fails to open.
 */
#include "razoverez/razoverez_run.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "audio-common/console_ctrl.h"
#include "audio-common/endpoints.h"
#include "audio-common/text_convert.h"
#include "platform/audio/audio_backend.h"
#include "platform/audio/com_holder.h"
#include "platform/audio/process_list.h"
#include "platform/base/com.h"
#include "platform/base/console.h"
#include "razoverez/app_list.h"
#include "razoverez/control_lines.h"
#include "razoverez/loopback_capture.h"
#include "razoverez/mix_loop.h"
#include "razoverez/pink_noise.h"
#include "razoverez/tap_options.h"

namespace korvane::razoverez {

namespace {

std::uint32_t selfProcessId() {
  // The backend's own answer comes first; the system's process id serves only when no backend is
  // current.
  std::shared_ptr<audio::AudioBackend> backend = audio::currentAudioBackend();
  return backend ? backend->selfProcessId() : static_cast<std::uint32_t>(::getpid());
}

void reportInitFailure(HRESULT hr) {
  std::fprintf(stderr, "output init failed (0x%08lx)\n",
               static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
}

// The output stream of a mixing run and what it was opened from; released in reverse order.
struct OutputStream {
  audio::Held<IMMDeviceEnumerator> enumerator;
  audio::Held<IMMDevice> device;
  audio::Held<IAudioClient> client;
  audio::Held<IAudioRenderClient> render;
  audio::HeldHandle event;
  UINT32 bufferFrames = 0;
};

// Opens and initialises the output device; the exit code on failure (its message written).
int openOutput(const std::string& name, OutputStream& out, std::string& deviceName) {
  HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                IID_IMMDeviceEnumerator, out.enumerator.outVoid());
  // A call that succeeds but leaves no object counts as a failure too, reported as E_POINTER.
  if (FAILED(hr) || !out.enumerator) {
    reportInitFailure(FAILED(hr) ? hr : E_POINTER);
    return 1;
  }
  audio::DeviceInfo endpoint;
  std::wstring failure;
  if (!audio::findEndpoint(out.enumerator.get(), eRender, platform::toWide(name), endpoint,
                           &failure)) {
    std::fprintf(stderr, "%s\n", platform::toUtf8(failure).c_str());
    return 2;
  }
  // The endpoint's own name, which need not be spelled like the text passed with --output.
  deviceName = platform::toUtf8(endpoint.name);
  hr = out.enumerator->GetDevice(endpoint.id.c_str(), out.device.out());
  // From here each step runs only while hr is a success, so the first failure skips the rest and
  // is the one reported.
  if (SUCCEEDED(hr))
    hr = out.device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, out.client.outVoid());
  if (SUCCEEDED(hr) && !out.client) hr = E_NOINTERFACE;
  const WAVEFORMATEX format = tapStreamFormat();
  // The stream has the tap's fixed format; the conversion flags let shared mode accept it when the
  // device mixes in another. The buffer duration counts units of 100 ns, so 200000 asks for 20 ms.
  if (SUCCEEDED(hr))
    hr = out.client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                    AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                200000, 0, &format, nullptr);
  if (SUCCEEDED(hr)) {
    // Auto-reset and initially unsignalled: each wait that succeeds consumes one signal. An
    // event-driven stream needs the handle set before Start.
    out.event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!out.event) hr = E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) hr = out.client->SetEventHandle(out.event.get());
  if (SUCCEEDED(hr)) hr = out.client->GetBufferSize(&out.bufferFrames);
  if (SUCCEEDED(hr)) hr = out.client->GetService(IID_IAudioRenderClient, out.render.outVoid());
  if (SUCCEEDED(hr) && !out.render) hr = E_NOINTERFACE;
  if (FAILED(hr)) {
    reportInitFailure(hr);
    return 1;
  }
  return 0;
}

void startSourceThread(MixSource& source, TapFlags& flags) {
  try {
    // Pid 0 marks the test source; the parser refuses it for named processes. std::ref is needed
    // because std::thread copies its arguments, and a MixSource cannot be copied.
    if (source.pid == 0) {
      source.thread = std::thread(pinkNoiseThread, std::ref(source), std::ref(flags));
    } else {
      source.thread = std::thread(sourceCaptureThread, std::ref(source), std::ref(flags));
    }
  } catch (const std::system_error&) {
    // The source stays in the mix and the status lines, not ok and silent.
    std::fprintf(stderr, "%s: capture start failed (0x%08lx)\n", source.name.c_str(),
                 static_cast<unsigned long>(static_cast<std::uint32_t>(E_OUTOFMEMORY)));
  }
}

int mix(const TapOptions& options, const std::shared_ptr<TapShared>& shared) {
  TapFlags& flags = shared->flags;
  SourceList& sources = shared->sources;
  OutputStream out;
  std::string deviceName;
  // The output is opened before any thread exists, so this early return leaves nothing to join.
  if (const int code = openOutput(options.output, out, deviceName); code != 0) return code;

  // Stored before the first thread starts, since the threads measure their first audio time from
  // it.
  flags.startNs.store(steadyNowNs());
  for (auto& source : sources) {
    // The ring must have its size before its thread writes: an unsized ring takes no frames.
    sizeRing(*source);
    startSourceThread(*source, flags);
  }
  // The flag is bound before the handler is installed, so a signal that arrives at once finds it.
  audio::bindConsoleStopFlag(&flags.stop);
  SetConsoleCtrlHandler(audio::consoleCtrlHandler, TRUE);
  if (!options.json) {
    std::printf("RazoveRez -> %s\n", deviceName.c_str());
    for (const auto& source : sources)
      std::printf("  source: %s (pid %lu, %s)\n", source->name.c_str(),
                  static_cast<unsigned long>(source->pid),
                  source->includeTree ? "include tree" : "exclude tree");
  }
  try {
    // Detached because a blocked read of standard input could hold up a join. Its copy of shared
    // keeps the flags and sources alive should it outlast this function.
    std::thread(stdinControlThread, shared, 0).detach();
  } catch (const std::system_error&) {
    // Without a reader the mix runs on; it ends by a signal or --seconds.
  }
  out.client->Start();
  {
    // The inner scope destroys the loop and the status writer while the output objects they were
    // given pointers to still exist.
    StatusWriter status(sources, flags, options.json, options.seconds, stdout);
    MixLoop loop(MixOutput{out.client.get(), out.render.get(), out.event.get(), out.bufferFrames},
                 sources, flags, status);
    loop.run();
  }
  // Needed before the joins: the source threads run until they see stop, however the loop ended.
  flags.stop.exchange(true);
  out.client->Stop();
  // A source whose thread failed to start is not joinable, and joining it would throw.
  for (auto& source : sources)
    if (source->thread.joinable()) source->thread.join();
  return 0;
}

}  // namespace

int runRazoveRez(int argc, char** argv) {
  // A closed standard output only loses the status lines; it never ends the run.
  platform::ignoreBrokenPipeSignal();
  auto shared = std::make_shared<TapShared>();
  TapOptions options;
  // Parsing comes before COM is initialised, so this return needs no CoUninitialize.
  if (auto error = parseTapOptions(argc, argv, options, shared->sources, shared->flags,
                                   audio::snapshotAudioProcesses)) {
    std::fputs(error->c_str(), stderr);
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (options.listApps) {
    const int code = listAudioApps(options.json);
    CoUninitialize();
    return code;
  }
  // Appended only now because --game may follow --desktop on the command line, and its process
  // decides what the desktop source excludes. It also lets --desktop alone satisfy the check for
  // at least one source.
  appendDesktopSource(options, shared->sources, selfProcessId());
  if (shared->sources.empty() || options.output.empty()) {
    std::fputs("need at least one source and --output (see --help)\n", stderr);
    CoUninitialize();
    return 2;
  }
  // The output's COM objects are local to mix, so they are released before CoUninitialize.
  const int code = mix(options, shared);
  CoUninitialize();
  return code;
}

}  // namespace korvane::razoverez
