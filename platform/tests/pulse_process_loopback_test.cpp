// The pulse back end's process loopback against a real sound server: captures that hear one
// process tree, or everything but it. They run only on the private server that
// scripts/with-sound-server starts (it sets KORVANE_SOUND_SERVER); elsewhere they are skipped.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/realtime_thread.h"
#include "platform/tests/support/loopback_activation.h"
#include "platform/tests/support/pulse_backend_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process that plays a sine into a sink (pacat reading a generated file). It keeps
// 200 ms queued at the server: with the 20 ms of a game, a loaded machine held it up long enough
// to run its stream dry now and then, and the holes it left in its own sound (which the captures
// hear as they are) shifted the sine's phase and lowered the measured level.
struct Game {
  pid_t pid = -1;
  // delay > 0: a shell that starts the player as its child that many seconds after the file
  // gate exists (at once without a gate).
  Game(const fs::path& file, const char* sink, double delay = 0, const fs::path& gate = {}) {
    std::string dev = std::string("--device=") + sink;
    std::string path = file.string();
    if (delay > 0) {
      const std::string wait =
          gate.empty() ? "" : "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done; ";
      std::string script = wait + "sleep " + std::to_string(delay) +
                           "; pacat --raw --format=float32le --rate=48000 "
                           "--channels=2 --latency-msec=200 " +
                           dev + " '" + path + "'; true";
      const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: stopped as a whole
      posix_spawnattr_setpgroup(&attr, 0);
      if (posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char* const*>(argv), environ) != 0)
        pid = -1;
      posix_spawnattr_destroy(&attr);
      group = pid > 0;
      return;
    }
    const char* argv[] = {"pacat",        "--raw",        "--format=float32le",
                          "--rate=48000", "--channels=2", "--latency-msec=200",
                          dev.c_str(),    path.c_str(),   nullptr};
    if (posix_spawnp(&pid, "pacat", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
      pid = -1;
  }
  bool group = false;
  ~Game() {
    if (pid > 0) {
      kill(group ? -pid : pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

fs::path writeSine(const fs::path& dir, const char* name, double freq, double amp, double seconds) {
  fs::path p = dir / name;
  std::ofstream f(p, std::ios::binary);
  auto n = static_cast<std::size_t>(48000 * seconds);
  std::vector<float> buf(2 * n);
  for (std::size_t i = 0; i < n; ++i)
    buf[2 * i] = buf[2 * i + 1] =
        static_cast<float>(amp * std::sin(2 * M_PI * freq * static_cast<double>(i) / 48000));
  f.write(reinterpret_cast<const char*>(buf.data()),
          static_cast<std::streamsize>(buf.size() * sizeof(float)));
  return p;
}

// Captures what one process tree plays (or everything but it) for a while; started runs once the
// capture has started. The calling thread runs the capture's loop while it waits for packets (it
// reads the server's messages and makes the mixes), so it asks for the real-time scheduling that
// the relay's capture threads have: at normal priority a loaded machine holds it up, and mixes
// that come late find their sources short of what the server has sent meanwhile.
std::vector<float> processCapture(DWORD pid, PROCESS_LOOPBACK_MODE mode,
                                  std::chrono::milliseconds span, HRESULT* failure,
                                  const std::function<void()>& started = {}) {
  LoopbackParams params(pid, mode);
  ActivationHandler handler;
  korvane::audio::Held<IActivateAudioInterfaceAsyncOperation> op;
  *failure = ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, IID_IAudioClient,
                                         params.get(), &handler, op.out());
  if (FAILED(*failure)) return {};
  op.reset();
  if (!handler.wait(std::chrono::seconds(5))) {
    *failure = E_ABORT;
    return {};
  }
  if (FAILED(handler.activateResult) || !handler.client) {
    *failure = FAILED(handler.activateResult) ? handler.activateResult : E_NOINTERFACE;
    return {};
  }
  korvane::audio::Held<IAudioClient> client;
  client.reset(handler.client);
  WAVEFORMATEX fmt{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
  *failure =
      client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                         AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                             AUDCLNT_STREAMFLAGS_LOOPBACK,
                         200000, 0, &fmt, nullptr);
  if (FAILED(*failure)) return {};
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  client->SetEventHandle(ev);
  korvane::audio::Held<IAudioCaptureClient> cc;
  client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(cc.out()));
  std::uint32_t task = 0;
  MmThreadRegistration* realtime = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task);
  client->Start();
  if (started) started();
  CaptureResult r = drain(cc.get(), ev, 2, span);
  if (realtime) AvRevertMmThreadCharacteristics(realtime);
  client->Stop();
  CloseHandle(ev);
  *failure = r.failure;
  return r.left;
}

// The state of the pid's session on the endpoint (an AudioSessionState), -1 when it has none.
int sessionState(IMMDevice* endpoint, DWORD pid) {
  korvane::audio::Held<IAudioSessionManager2> mgr;
  endpoint->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr,
                     reinterpret_cast<void**>(mgr.out()));
  korvane::audio::Held<IAudioSessionEnumerator> list;
  if (!mgr || FAILED(mgr->GetSessionEnumerator(list.out()))) return -1;
  int n = 0;
  list->GetCount(&n);
  for (int i = 0; i < n; ++i) {
    korvane::audio::Held<IAudioSessionControl> s;
    list->GetSession(i, s.out());
    korvane::audio::Held<IAudioSessionControl2> s2;
    DWORD p = 0;
    AudioSessionState st = AudioSessionStateExpired;
    if (FAILED(s->QueryInterface(IID_IAudioSessionControl2, reinterpret_cast<void**>(s2.out()))))
      continue;
    s2->GetProcessId(&p);
    s2->GetState(&st);
    if (p == pid) return static_cast<int>(st);
  }
  return -1;
}

// Two captures at once, one ending early: each hears only its own tree, and the one that goes
// on keeps its sound whole after the other has gone (on PulseAudio they share a connection,
// whose loop their threads take turns at running).
void expectTwoTreesHeardApart(pid_t a, pid_t b) {
  std::vector<float> shortA, longB;
  HRESULT hrA = S_OK, hrB = S_OK;
  std::thread first([&] {
    shortA = processCapture(static_cast<DWORD>(a),
                            PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 800ms, &hrA);
  });
  longB = processCapture(static_cast<DWORD>(b), PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE,
                         2500ms, &hrB);
  first.join();
  ASSERT_EQ(hrA, S_OK);
  ASSERT_EQ(hrB, S_OK);
  ASSERT_GT(shortA.size(), 24000u);
  ASSERT_GT(longB.size(), 84000u);  // most of 2.5 s: it did not stop when the other ended
  std::vector<float> lastA(shortA.end() - 9600, shortA.end()),
      lastB(longB.end() - 48000, longB.end());
  EXPECT_NEAR(toneAmplitude(lastA, 1000, 48000), 0.4, 0.02);
  EXPECT_LT(toneAmplitude(lastA, 1500, 48000), 0.005);
  EXPECT_NEAR(toneAmplitude(lastB, 1500, 48000), 0.3, 0.02);  // whole: a hole lowers it
  EXPECT_LT(toneAmplitude(lastB, 1000, 48000), 0.005);
}

// Two captures that both hear one program (A's tree, and everything but B's): on PulseAudio they
// record it with one stream. Whichever opened it first, each hears A whole, and the one that goes
// on keeps hearing it whole after the other has gone.
void expectOneProgramHeardByBoth(pid_t a, pid_t b, bool shortFirst) {
  std::vector<float> shortA, longAllButB;
  HRESULT hrA = S_OK, hrB = S_OK;
  std::thread first([&] {
    if (!shortFirst) std::this_thread::sleep_for(300ms);
    shortA = processCapture(static_cast<DWORD>(a),
                            PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 800ms, &hrA);
  });
  if (shortFirst) std::this_thread::sleep_for(300ms);
  longAllButB = processCapture(static_cast<DWORD>(b),
                               PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE, 2500ms, &hrB);
  first.join();
  ASSERT_EQ(hrA, S_OK) << "short first " << shortFirst;
  ASSERT_EQ(hrB, S_OK) << "short first " << shortFirst;
  ASSERT_GT(shortA.size(), 24000u) << "short first " << shortFirst;
  ASSERT_GT(longAllButB.size(), 84000u) << "short first " << shortFirst;
  std::vector<float> lastA(shortA.end() - 9600, shortA.end()),
      lastB(longAllButB.end() - 48000, longAllButB.end());
  EXPECT_NEAR(toneAmplitude(lastA, 1000, 48000), 0.4, 0.02) << "short first " << shortFirst;
  EXPECT_LT(toneAmplitude(lastA, 1500, 48000), 0.005) << "short first " << shortFirst;
  EXPECT_NEAR(toneAmplitude(lastB, 1000, 48000), 0.4, 0.02) << "short first " << shortFirst;
  EXPECT_LT(toneAmplitude(lastB, 1500, 48000), 0.005) << "short first " << shortFirst;
}

// A quantum that PipeWire's pulse server sends at once (several periods) is heard whole. Never
// one above the graph's clock.max-quantum: forced beyond it and reset, PipeWire's remap source
// (CABLE Output) delivers nothing from then on, and the later tests on this server hear nothing.
void expectLargeQuantaHeardWhole(pid_t a) {
  for (int quantum : {1024, 2048}) {
    if (std::string_view(serverKind()) != "pipewire") break;
    if (const int most = maxQuantum(); most > 0 && quantum > most) {
      std::printf("quantum %d left out: above the server's clock.max-quantum %d\n", quantum, most);
      continue;
    }
    HRESULT hr = S_OK;
    run("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(quantum));
    auto big = processCapture(static_cast<DWORD>(a),
                              PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 1500ms, &hr);
    run("pw-metadata -n settings 0 clock.force-quantum 0");
    EXPECT_EQ(hr, S_OK) << "quantum " << quantum;
    std::vector<float> tail(big.end() - std::min<std::ptrdiff_t>(big.size(), 24000), big.end());
    EXPECT_NEAR(toneAmplitude(tail, 1000, 48000), 0.4, 0.02) << "quantum " << quantum;
  }
}

// A process tree: the player is a child of the captured shell and starts playing only after the
// capture began (0.4 s after, however long the capture took to start); the capture follows it.
void expectTheTreesChildHeard(const fs::path& dir) {
  const fs::path gate = dir / "capturing";
  Game parent(writeSine(dir, "c.raw", 700, 0.25, 20), "cable_input", 0.4, gate);
  ASSERT_GT(parent.pid, 0);
  HRESULT hr = S_OK;
  auto tree = processCapture(static_cast<DWORD>(parent.pid),
                             PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 1800ms, &hr,
                             [&] { std::ofstream{gate}; });
  ASSERT_EQ(hr, S_OK);
  ASSERT_GT(tree.size(), 48000u);
  std::vector<float> first(tree.begin(), tree.begin() + 9600), tail(tree.end() - 24000, tree.end());
  EXPECT_LT(toneAmplitude(first, 700, 48000), 0.005);  // not yet playing
  EXPECT_NEAR(toneAmplitude(tail, 700, 48000), 0.25, 0.02);
  EXPECT_LT(toneAmplitude(tail, 1000, 48000), 0.005);
  EXPECT_LT(toneAmplitude(tail, 1500, 48000), 0.005);
}

// The captured process ending is not a capture failure: the capture goes on, silent.
void expectSilenceAfterTheProcessEnds(Game& a) {
  std::atomic<bool> ended{false};
  const auto captured = static_cast<DWORD>(a.pid);  // read before the stopper changes it
  std::thread stopper([&] {
    std::this_thread::sleep_for(600ms);
    kill(a.pid, SIGTERM);
    waitpid(a.pid, nullptr, 0);
    a.pid = -1;
    ended = true;
  });
  HRESULT hr = S_OK;
  auto afterEnd =
      processCapture(captured, PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 1500ms, &hr);
  stopper.join();
  EXPECT_EQ(hr, S_OK);
  ASSERT_GT(afterEnd.size(), 48000u);
  std::vector<float> last(afterEnd.end() - 9600, afterEnd.end());
  EXPECT_LT(toneAmplitude(last, 1000, 48000), 0.005);
}

TEST_F(PulseBackend, ProcessLoopbackHearsOnlyTheChosenProcessTree) {
  fs::path dir = fs::temp_directory_path() / ("korvane-pulse-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Game a(writeSine(dir, "a.raw", 1000, 0.4, 20), "cable_input");
  Game b(writeSine(dir, "b.raw", 1500, 0.3, 20), "cable_input");
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);

  // Both appear as sessions of "CABLE Input", playing.
  korvane::audio::Held<IMMDevice> cable;
  cable.reset(find(eRender, "CABLE Input"));
  ASSERT_TRUE(cable);
  ASSERT_TRUE(waitFor([&] {
    return sessionState(cable.get(), static_cast<DWORD>(a.pid)) == AudioSessionStateActive &&
           sessionState(cable.get(), static_cast<DWORD>(b.pid)) == AudioSessionStateActive;
  }));

  HRESULT hr = S_OK;
  auto onlyA = processCapture(static_cast<DWORD>(a.pid),
                              PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 1500ms, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_GT(onlyA.size(), 48000u);
  std::vector<float> tailA(onlyA.end() - 24000, onlyA.end());
  EXPECT_NEAR(toneAmplitude(tailA, 1000, 48000), 0.4, 0.02);
  EXPECT_LT(toneAmplitude(tailA, 1500, 48000), 0.005);

  auto allButA = processCapture(static_cast<DWORD>(a.pid),
                                PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE, 1500ms, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_GT(allButA.size(), 48000u);
  std::vector<float> tailB(allButA.end() - 24000, allButA.end());
  EXPECT_LT(toneAmplitude(tailB, 1000, 48000), 0.005);
  EXPECT_NEAR(toneAmplitude(tailB, 1500, 48000), 0.3, 0.02);

  ASSERT_NO_FATAL_FAILURE(expectTwoTreesHeardApart(a.pid, b.pid));
  for (const bool shortFirst : {true, false})
    ASSERT_NO_FATAL_FAILURE(expectOneProgramHeardByBoth(a.pid, b.pid, shortFirst));
  expectLargeQuantaHeardWhole(a.pid);
  ASSERT_NO_FATAL_FAILURE(expectTheTreesChildHeard(dir));
  expectSilenceAfterTheProcessEnds(a);
  fs::remove_all(dir);
}

}  // namespace
