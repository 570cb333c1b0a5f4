// The relay's live path on a real sound server (run under scripts/with-sound-server): a player
// feeds "CABLE Input" with 20 ms tone bursts every 500 ms over low noise; ovx_relay captures the
// virtual cable and plays on "Headphones" at its defaults; both sinks are recorded with the
// server's stamps, and each burst's delay from one sink to the other is the end-to-end latency.
// Also measured: the relay process's CPU time per second of audio (user + system, from /proc, so
// that a loaded machine changes it little), its wake-ups, the underruns the relay counted and the
// times the server ran out of the relay's sound (its underflow notices, which the audio layer
// writes to KORVANE_AUDIO_STATS). Then the same delay through the sound server's own loopback
// module, as the peer. The underruns are those of every run the relay made (a relay that switches
// to Audio Safe Mode restarts its run and prints a summary for each), and the runs are counted. On
// PipeWire the quantum that KORVANE_BENCH_QUANTUM names is forced for the relay and its peer alike
// (unset or 0: the graph's own), and the xruns that the graph's drivers count (as its profiler
// reports them) are given for the relay's run. Each line gives the machine's load (1-minute
// average) at its start and end.
//
//   live_path_bench RELAY SECONDS [RELAY ARGS...]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/bench/graph_xruns.h"
#include "relay/tests/support/sink_probe.h"

namespace {

using namespace std::chrono_literals;
using namespace sink_probe;

std::string command(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct Delays {
  std::size_t count = 0;
  double mean = 0, min = 0, max = 0, firstSeconds = 0;  // firstSeconds: mean of the first 4 s
};

// Records both sinks for `seconds` and measures the burst delays between them.
Delays measure(double seconds, pid_t cpuOf, double* cpuShare, double* wakeUpRate = nullptr) {
  Monitor cable, hp;
  if (!cable.open(L"CABLE Input") || !hp.open(L"Headphones")) {
    std::fprintf(stderr, "live_path_bench: cannot record the sinks\n");
    std::exit(1);
  }
  cable.start();
  hp.start();
  const double cpu0 = cpuOf > 0 ? cpuSeconds(cpuOf) : 0;
  const long wake0 = cpuOf > 0 ? wakeUps(cpuOf) : 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (cpuShare) *cpuShare = cpuOf > 0 ? (cpuSeconds(cpuOf) - cpu0) / wall : 0;
  if (wakeUpRate) *wakeUpRate = cpuOf > 0 ? static_cast<double>(wakeUps(cpuOf) - wake0) / wall : 0;
  cable.stop();
  hp.stop();
  const std::vector<double> d = burstDelays(cable, hp, 0.1f, 0.02f);
  Delays r;
  r.count = d.size();
  if (d.empty()) return r;
  double sum = 0, first = 0;
  std::size_t firstCount = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    sum += d[i];
    if (i < 8) first += d[i], ++firstCount;  // bursts come every 0.5 s
  }
  r.mean = sum / static_cast<double>(d.size());
  r.firstSeconds = first / static_cast<double>(firstCount);
  r.min = *std::min_element(d.begin(), d.end());
  r.max = *std::max_element(d.begin(), d.end());
  return r;
}

// The 1-minute load average of the machine.
double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

// The server's underflow notices that the relay's playback streams wrote when they closed.
long serverUnderflows(const std::filesystem::path& statsFile) {
  std::ifstream in(statsFile);
  long sum = 0;
  bool any = false;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("playback underflows ", 0) == 0) {
      sum += std::atol(line.c_str() + 20);
      any = true;
    }
  return any ? sum : -1;
}

// The lines of the audio threads' own figures in the stats file that start with `label`.
std::vector<std::string> statsLines(const std::filesystem::path& statsFile,
                                    const std::string& label) {
  std::ifstream in(statsFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(label, 0) == 0) lines.push_back(line);
  return lines;
}

// The sum of `label` N over every run summary the relay printed ("  underruns N, overflows M"):
// a relay that restarts its run (Audio Safe Mode, a device change) prints one per run; -1 when
// there is none.
int summaryCount(const std::string& out, const std::string& label) {
  const std::string line = "\n  underruns ";
  int sum = -1;
  for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
    const std::size_t end = out.find('\n', at + 1);
    const std::size_t found = out.find(label, at + 1);
    if (found == std::string::npos || found > end) continue;
    sum = std::max(sum, 0) + std::atoi(out.c_str() + found + label.size());
  }
  return sum;
}

// The number of runs the relay started (one "SUMMARY" each).
int runCount(const std::string& out) {
  int n = 0;
  for (std::size_t at = out.find("\nSUMMARY "); at != std::string::npos;
       at = out.find("\nSUMMARY ", at + 1))
    ++n;
  return n;
}

// The latency the relay reported of its last run (its summary's timestamp latency: mean, min,
// max), for a look at whether it is true; empty when the run had no such figure.
std::string reportedLatency(const std::string& out) {
  const std::string label = "timestamp latency vs source presentation: mean ";
  const std::size_t at = out.rfind(label);
  if (at == std::string::npos) return "";
  double mean = 0, min = 0, max = 0;
  if (std::sscanf(out.c_str() + at + label.size(), "%lf ms, min %lf ms, max %lf ms", &mean, &min,
                  &max) != 3)
    return "";
  char text[128];
  std::snprintf(text, sizeof text, "%.2f ms mean (min %.2f, max %.2f)", mean, min, max);
  return text;
}

// PipeWire: the quantum forced for the run, or the graph's own choice.
std::string quantumText() {
  const char* forced = std::getenv("KORVANE_BENCH_QUANTUM");
  if (forced && *forced && std::string(forced) != "0") return std::string("quantum ") + forced;
  return "quantum of the graph's choosing";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RELAY SECONDS [RELAY ARGS...]\n", argv[0]);
    return 2;
  }
  if (!std::getenv("KORVANE_SOUND_SERVER")) {
    std::fprintf(stderr, "live_path_bench: run it under scripts/with-sound-server\n");
    return 2;
  }
  const std::string relay = argv[1];
  const double seconds = std::atof(argv[2]);
  char pattern[] = "/tmp/korvane-live-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 1;
  const std::filesystem::path work(dir);

  const char* forced = std::getenv("KORVANE_BENCH_QUANTUM");
  if (forced && *forced && std::string(std::getenv("KORVANE_SOUND_SERVER")) == "pipewire")
    command(std::string("pw-metadata -n settings 0 clock.force-quantum ") + forced);
  Player game(writeRaw(work, "bursts.raw", testSignal(2 * seconds + 30, true, 0.003f)),
              "cable_input");
  if (!game.started()) {
    std::fprintf(stderr, "live_path_bench: cannot start pacat\n");
    return 1;
  }

  // The relay, its standard output into a file.
  std::vector<std::string> args = {relay, "--output", "Headphones"};
  for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> argvRelay;
  for (std::string& a : args) argvRelay.push_back(a.data());
  argvRelay.push_back(nullptr);
  const std::string outPath = (work / "relay.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::filesystem::path statsFile = work / "audio-stats";
  std::vector<std::string> envRelay = {"KORVANE_AUDIO_STATS=" + statsFile.string()};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("KORVANE_AUDIO_STATS=", 0) != 0) envRelay.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envRelay) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, relay.c_str(), &actions, nullptr, argvRelay.data(), envp.data()) != 0) {
    std::fprintf(stderr, "live_path_bench: cannot start %s\n", relay.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);

  // Measured from 2 s after the start: the latency must be steady by then.
  std::this_thread::sleep_for(2s);
  const bool pipewire = std::string(std::getenv("KORVANE_SOUND_SERVER")) == "pipewire";
  const graph_xruns::Counts xrunsBefore = pipewire ? graph_xruns::read() : graph_xruns::Counts{};
  double cpu = 0, wakes = 0;
  const double load0 = loadAverage();
  const Delays live = measure(seconds, pid, &cpu, &wakes);
  const double load1 = loadAverage();
  // Read while the relay still runs, so that its drivers are among those reported.
  const graph_xruns::Counts xrunsAfter = pipewire ? graph_xruns::read() : graph_xruns::Counts{};
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(outPath);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::printf(
      "  ovx_relay: end to end %.2f ms mean (first 4 s %.2f, min %.2f, max %.2f; %zu bursts), "
      "CPU %.2f %% of one core, %.0f wake-ups/s, underruns %d, overflows %d, server underflows "
      "%ld, runs %d (%.0f s of audio; load %.1f-%.1f)\n",
      live.mean, live.firstSeconds, live.min, live.max, live.count, cpu * 100.0, wakes,
      summaryCount(out, "underruns "), summaryCount(out, "overflows "), serverUnderflows(statsFile),
      runCount(out), seconds, load0, load1);

  if (const std::string reported = reportedLatency(out); !reported.empty())
    std::printf("  the relay's own latency figure (timestamp latency, after its first 3 s): %s\n",
                reported.c_str());
  // Where the output is fed in the capture's wake-ups: how late the packets came, and the
  // margin kept for them (one line per run).
  for (const std::string& line : statsLines(statsFile, "capture lateness "))
    std::printf("  %s\n", line.c_str());
  if (pipewire) {
    if (xrunsAfter.empty())
      std::printf("  graph: %s, xruns unknown (the daemon's profiler did not answer)\n",
                  quantumText().c_str());
    else
      std::printf("  graph: %s, %lld xruns counted by the graph's drivers while the relay ran\n",
                  quantumText().c_str(),
                  static_cast<long long>(graph_xruns::since(xrunsBefore, xrunsAfter)));
  }

  // The peer: the server's own loopback from the cable's monitor to the headphones (on PipeWire
  // at the same quantum as the relay ran).
  for (const char* ms : {"10", "4"}) {
    if (pipewire && std::string(ms) == "10") continue;
    const std::string module = command(
        std::string("pactl load-module module-loopback source=cable_input.monitor sink=headphones "
                    "latency_msec=") +
        ms + " source_dont_move=true sink_dont_move=true");
    if (module.empty()) continue;
    std::this_thread::sleep_for(3s);
    const double peerLoad0 = loadAverage();
    const Delays peer = measure(std::min(seconds, 20.0), -1, nullptr);
    const double peerLoad1 = loadAverage();
    command("pactl unload-module " + module);
    std::printf(
        "  peer, the server's module-loopback latency_msec=%s: end to end %.2f ms mean (min %.2f, "
        "max %.2f; %zu bursts; load %.1f-%.1f)\n",
        ms, peer.mean, peer.min, peer.max, peer.count, peerLoad0, peerLoad1);
  }
  std::filesystem::remove_all(work);
  return 0;
}
