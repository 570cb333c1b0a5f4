// The stream tap on a real sound server (run under scripts/with-sound-server): players on
// "Speakers" (the game plays 20 ms tone bursts every 500 ms over low noise, the others low noise),
// ovx_razoverez captures 1, 4 and 8 of them into "Headphones". Measured: the tap process's CPU
// time per second (user + system, from /proc), its wake-ups per second (voluntary context
// switches of all its threads), its resident memory, the dry spells it counted, and, with four
// sources, the delay it adds (each burst from "Speakers" to "Headphones", by the server's stamps)
// at the start and after a minute. The machine's load average is printed beside the figures.
//
// The server mixes each sink in the pieces that all its streams' buffers allow, and the tap's
// record streams receive each piece as a message of its own: the tap's cost follows the clients
// of "Speakers". So the figures are taken twice: first with the players alone (each asks 10 ms,
// as an ordinary program does; the bench's own recorders ask 4 ms, which leaves the sinks' latency
// alone), then with a low-latency client on "Speakers" as well (a recorder asking 2 ms, as a game
// or a capture at a few ms would), which makes the sink mix in pieces of about a millisecond.
// The private server's keep-alive streams (a silent source looped into every sink at 10 ms, for
// the tests) are taken away first: a desktop has none, and they split every sink's mix into
// pieces of 40 frames and would be heard by the desktop source as three more programs.
//
//   stream_tap_bench TAP [SECONDS [DELAY_SECONDS]]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/tests/support/sink_probe.h"

namespace {

using namespace std::chrono_literals;
using namespace sink_probe;
namespace fs = std::filesystem;

double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0;
  in >> one >> five;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f/%.1f", one, five);
  return buf;
}

// Low noise (peak about `level`) without bursts: the sound of the other programs.
std::vector<float> lowNoise(double seconds, float level, std::uint32_t seed) {
  const auto n = static_cast<std::size_t>(48000 * seconds);
  std::vector<float> s(2 * n);
  std::uint32_t state = seed;
  float low = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    low += 0.05f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f - low);
    s[2 * i] = s[2 * i + 1] = level * 4.0f * low;
  }
  return s;
}

pid_t spawnTap(const std::string& tap, const std::vector<std::string>& words,
               const fs::path& outPath) {
  std::vector<std::string> args = {tap};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, tap.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The pacat processes of this program's players (children whose binary is pacat), newest last.
std::vector<pid_t> playerPids() {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != "pacat") continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) out.push_back(std::stoi(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The sum of the dry spells ("underruns" and "gaps" of every source) in the last status line.
long drySpells(const fs::path& outPath) {
  std::ifstream in(outPath);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty() && line[0] == '{') last = line;
  long sum = 0;
  for (const char* key : {"\"underruns\":", "\"gaps\":"}) {
    for (std::size_t at = last.find(key); at != std::string::npos; at = last.find(key, at + 1))
      sum += std::atol(last.c_str() + at + std::strlen(key));
  }
  return sum;
}

// Unloads the server's keep-alive loopbacks (their source is "keepalive"); false if pactl fails.
bool dropKeepAlives() {
  FILE* list = popen("pactl list short modules", "r");
  if (!list) return false;
  std::vector<std::string> modules;
  char line[1024];
  while (std::fgets(line, sizeof line, list)) {
    const std::string text(line);
    if (text.find("module-loopback") != std::string::npos &&
        text.find("source=keepalive") != std::string::npos)
      modules.push_back(std::to_string(std::atol(line)));
  }
  if (pclose(list) != 0) return false;
  for (const std::string& index : modules) {
    const std::string command = "pactl unload-module " + index;
    if (std::system(command.c_str()) != 0) return false;
  }
  return true;
}

// A client of "Speakers" that asks for a low latency: parec recording its monitor at 2 ms.
class LowLatencyRecorder {
 public:
  LowLatencyRecorder() {
    const char* argv[] = {"parec",
                          "--raw",
                          "--format=float32le",
                          "--rate=48000",
                          "--channels=2",
                          "--latency-msec=2",
                          "--device=speakers.monitor",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char* const*>(argv), environ) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~LowLatencyRecorder() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Whether it still records after its start.
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

double meanOf(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

void runSources(const std::string& tap, const fs::path& work, int count, double seconds,
                double delaySeconds) {
  const double runFor = std::max(seconds + 3.0, delaySeconds + 6.0) + 10.0;
  std::vector<std::unique_ptr<Player>> players;
  players.push_back(std::make_unique<Player>(
      writeRaw(work, "game.raw", testSignal(runFor, true, 0.003f)), "speakers"));
  const int others = count == 1 ? 0 : count - 1;
  for (int i = 0; i < others; ++i) {
    const std::string name = "other" + std::to_string(i) + ".raw";
    players.push_back(std::make_unique<Player>(
        writeRaw(work, name.c_str(), lowNoise(runFor, 0.002f, 17u + static_cast<unsigned>(i))),
        "speakers"));
  }
  std::this_thread::sleep_for(1500ms);
  const std::vector<pid_t> pids = playerPids();
  if (pids.size() != players.size()) {
    std::fprintf(stderr, "stream_tap_bench: %zu of %zu players started\n", pids.size(),
                 players.size());
    std::exit(1);
  }
  // 1 source: the game; 4: game, chat, app, desktop; 8: game, chat, five apps, desktop. The
  // desktop source hears every player but the game.
  std::vector<std::string> words = {"--game", std::to_string(pids[0])};
  if (count > 1) {
    words.insert(words.end(), {"--chat", std::to_string(pids[1])});
    for (int i = 2; i < count - 1; ++i)
      words.insert(words.end(), {"--app", std::to_string(pids[i])});
    words.push_back("--desktop");
  }
  words.insert(words.end(), {"--output", "Headphones", "--json"});

  Monitor speakers, headphones;
  if (!speakers.open(L"Speakers") || !headphones.open(L"Headphones")) {
    std::fprintf(stderr, "stream_tap_bench: cannot record the sinks\n");
    std::exit(1);
  }
  speakers.start();
  headphones.start();
  const fs::path outPath = work / ("tap" + std::to_string(count) + ".out");
  const pid_t pid = spawnTap(tap, words, outPath);
  if (pid <= 0) {
    std::fprintf(stderr, "stream_tap_bench: cannot start %s\n", tap.c_str());
    std::exit(1);
  }
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const std::string loadBefore = loadAverage();
  const double cpu0 = cpuSeconds(pid);
  const long wake0 = wakeUps(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = (cpuSeconds(pid) - cpu0) / wall;
  const double wakes = static_cast<double>(wakeUps(pid) - wake0) / wall;
  const double rss = residentMiB(pid);
  const std::string loadAfter = loadAverage();
  if (delaySeconds > 0)
    std::this_thread::sleep_until(started + std::chrono::duration<double>(delaySeconds + 5.0));
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);
  speakers.stop();
  headphones.stop();

  players.clear();
  for (const auto& e : fs::directory_iterator(work))
    if (e.path().extension() == ".raw") fs::remove(e.path());
  std::printf(
      "  %d source%s: CPU %.2f %% of one core, %.0f wake-ups/s, %.1f MiB resident, %ld dry "
      "spells (%.0f s; load %s before, %s after)\n",
      count, count == 1 ? "" : "s", cpu * 100.0, wakes, rss, drySpells(outPath), seconds,
      loadBefore.c_str(), loadAfter.c_str());
  if (delaySeconds <= 0) return;
  // The bursts' delays by when they left "Speakers": the first 4 s of sound through the tap, and
  // 4 s from delaySeconds after the start.
  const auto from = onsets(speakers.samples(), 0.1f), to = onsets(headphones.samples(), 0.02f);
  const double first = from.empty() ? 0 : speakers.stampOf(from.front());
  std::vector<double> early, late;
  double begin = -1;
  for (std::size_t i : from) {
    const double t = speakers.stampOf(i);
    for (std::size_t j : to) {
      const double d = headphones.stampOf(j) - t;
      if (d > 0 && d < 0.25) {
        if (begin < 0) begin = t;
        if (t - begin < 4.0) early.push_back(d * 1000);
        if (t - first >= delaySeconds && t - first < delaySeconds + 4.0) late.push_back(d * 1000);
        break;
      }
    }
  }
  std::printf(
      "  added delay, %d sources: %.1f ms at the start (%zu bursts), %.1f ms after %.0f s "
      "(%zu bursts)\n",
      count, meanOf(early), early.size(), meanOf(late), delaySeconds, late.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TAP [SECONDS [DELAY_SECONDS]]\n", argv[0]);
    return 2;
  }
  if (!std::getenv("KORVANE_SOUND_SERVER")) {
    std::fprintf(stderr, "stream_tap_bench: run it under scripts/with-sound-server\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string tap = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30.0;
  const double delaySeconds = argc > 3 ? std::atof(argv[3]) : 60.0;
  char pattern[] = "/tmp/korvane-tap-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 1;
  const fs::path work(dir);
  if (!dropKeepAlives()) {
    std::fprintf(stderr, "stream_tap_bench: cannot unload the server's keep-alive loopbacks\n");
    fs::remove_all(work);
    return 1;
  }
  std::printf(" the players alone on Speakers (10 ms each):\n");
  for (int count : {1, 4, 8}) runSources(tap, work, count, seconds, count == 4 ? delaySeconds : 0);
  std::printf(" with a low-latency client on Speakers as well (a recorder at 2 ms):\n");
  {
    LowLatencyRecorder recorder;
    std::this_thread::sleep_for(500ms);
    if (!recorder.running()) {
      std::fprintf(stderr, "stream_tap_bench: cannot start parec\n");
      fs::remove_all(work);
      return 1;
    }
    for (int count : {1, 4, 8}) runSources(tap, work, count, seconds, 0);
  }
  fs::remove_all(work);
  return 0;
}
