// A stand-in for the stream-tap program, for the backend's tests. It keeps a log in the folder
// $FAKE_TAP_DIR: "args" (its arguments, one a line), "stdin" (every line it read), "pids" (one
// line per start), and does what the file "mode" there says:
//   run          status lines every 50 ms, obeys "quit" (the default)
//   ignore-quit  as run, but "quit" is ignored (it must be killed)
//   exit-now     two error lines, then it ends with code 2
//   linger       as run; on "quit" it leaves a helper behind that keeps writing to the standard
//                streams for a while, as a late reader of an earlier run would see
//   list / list-empty / list-bad   with --list-apps: a list, nothing, or text that is no JSON

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string dir() {
  const char* d = std::getenv("FAKE_TAP_DIR");
  return d != nullptr ? d : "/tmp";
}

std::string mode() {
  std::ifstream in(dir() + "/mode");
  std::string m;
  std::getline(in, m);
  return m.empty() ? "run" : m;
}

void append(const std::string& file, const std::string& line) {
  std::ofstream(dir() + "/" + file, std::ios::app) << line << "\n";
}

std::atomic<bool> paused{false};
std::atomic<int> cueLift{0};

void writeLine(FILE* f, const std::string& line) {
  std::fputs((line + "\n").c_str(), f);
  std::fflush(f);
}

std::string statusLine(int t, int sources) {
  std::ostringstream s;
  s << "{\"t\":" << t << ",\"sources\":[";
  for (int i = 0; i < sources; ++i) {
    s << (i ? "," : "") << "{\"ok\":true,\"peakDb\":" << -(i + 10) << ",\"driftPpm\":0.5"
      << ",\"underruns\":0,\"gaps\":0,\"firstAudioMs\":12}";
  }
  s << "],\"outRmsDb\":-200.000000,\"bandsL\":[],\"limitDb\":0,\"paused\":"
    << (paused ? "true" : "false") << ",\"cueLift\":" << cueLift << ",\"peakShield\":true}";
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream out(dir() + "/args.tmp");
    for (const auto& a : args) out << a << "\n";
  }
  std::rename((dir() + "/args.tmp").c_str(), (dir() + "/args").c_str());
  append("pids", std::to_string(::getpid()));
  const std::string m = mode();

  for (const auto& a : args) {
    if (a != "--list-apps") continue;
    if (m == "list-bad") std::puts("no list here");
    if (m != "list-empty" && m != "list-bad") {
      std::puts(
          R"([{"pid":1234,"exe":"game.exe","state":"playing"},{"pid":42,"exe":"voice.exe","state":"idle"}])");
    }
    return 0;
  }
  if (m == "exit-now") {
    writeLine(stderr, "starting");
    writeLine(stderr, "no running process 'game.exe'");
    return 2;
  }

  int sources = 0;
  for (const auto& a : args) {
    if (a == "--game" || a == "--chat" || a == "--app" || a == "--tuned" || a == "--desktop") {
      ++sources;
    }
  }
  std::thread([sources] {
    writeLine(stdout, "fake tap ready");  // not JSON: the backend skips it
    for (int t = 0;; ++t) {
      writeLine(stdout, statusLine(t, sources));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    append("stdin", line);
    if (line.rfind("pause ", 0) == 0) paused = line == "pause 1";
    if (line.rfind("cuelift ", 0) == 0) cueLift = std::atoi(line.c_str() + 8);
    if (line != "quit" || m == "ignore-quit") continue;
    if (m == "linger" && ::fork() == 0) {
      for (int i = 0; i < 40; ++i) {
        writeLine(stderr, "late line from an earlier run");
        writeLine(stdout, "{\"t\":-1,\"sources\":[]}");
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      _exit(0);
    }
    std::fflush(stdout);
    _exit(0);
  }
  // End of input without "quit": the tap goes on until it is ended otherwise.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
