// What the simulated world costs: the process CPU time of streaming, per period of real time, for
// a shared capture stream and a shared render stream driven the way the relay drives them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "platform/audio/sim_world.h"

namespace {

void BM_SimCaptureAndRender(benchmark::State& state) {
  const std::string world = R"json({"devices": [
      {"id": "out", "flow": "render", "name": "Headphones", "driftPpm": -100},
      {"id": "in", "flow": "capture", "name": "Line In", "driftPpm": 200, "signal": {"type": "pink"}}]})json";
  std::string error;
  auto backend = korvane::audio::openSimWorld(world, "bench.json", error);
  if (!backend) {
    state.SkipWithError(error.c_str());
    return;
  }
  IMMDeviceEnumerator* enumerator = nullptr;
  backend->createDeviceEnumerator(&enumerator);
  IMMDevice* in = nullptr;
  IMMDevice* out = nullptr;
  enumerator->GetDevice(L"in", &in);
  enumerator->GetDevice(L"out", &out);
  IAudioClient* capture = nullptr;
  IAudioClient* render = nullptr;
  in->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&capture));
  out->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&render));
  WAVEFORMATEX* inFormat = nullptr;
  WAVEFORMATEX* outFormat = nullptr;
  capture->GetMixFormat(&inFormat);
  render->GetMixFormat(&outFormat);
  capture->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 200000, 0,
                      inFormat, nullptr);
  render->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, outFormat,
                     nullptr);
  HANDLE inEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE outEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  capture->SetEventHandle(inEvent);
  render->SetEventHandle(outEvent);
  IAudioCaptureClient* packets = nullptr;
  IAudioRenderClient* buffers = nullptr;
  capture->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&packets));
  render->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&buffers));
  capture->Start();
  render->Start();
  const UINT32 want = 600;  // 1.25 periods of 480
  for (auto _ : state) {
    // One period: take the capture packets, top the render buffer up.
    WaitForSingleObject(outEvent, 100);
    UINT32 next = 0;
    while (SUCCEEDED(packets->GetNextPacketSize(&next)) && next > 0) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 position = 0, qpc = 0;
      if (FAILED(packets->GetBuffer(&data, &frames, &flags, &position, &qpc))) break;
      benchmark::DoNotOptimize(data);
      packets->ReleaseBuffer(frames);
    }
    UINT32 queued = 0;
    render->GetCurrentPadding(&queued);
    if (queued < want) {
      BYTE* data = nullptr;
      if (SUCCEEDED(buffers->GetBuffer(want - queued, &data)))
        buffers->ReleaseBuffer(want - queued, AUDCLNT_BUFFERFLAGS_SILENT);
    }
  }
  capture->Stop();
  render->Stop();
  packets->Release();
  buffers->Release();
  capture->Release();
  render->Release();
  CoTaskMemFree(inFormat);
  CoTaskMemFree(outFormat);
  CloseHandle(inEvent);
  CloseHandle(outEvent);
  in->Release();
  out->Release();
  enumerator->Release();
}
// Real time per iteration is one 10 ms period; the CPU column is the whole process (the world's
// thread included), so CPU / real time is the share of one core the simulation takes.
BENCHMARK(BM_SimCaptureAndRender)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
