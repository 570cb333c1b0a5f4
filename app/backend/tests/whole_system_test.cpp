// The whole system as a user meets it: the application with its real shell and page, the relay
// the page starts, the stream tap the page starts, korvane-cli as the remote, and a "game" (pacat)
// playing into the virtual cable of the private sound server. What reaches "Headphones" and
// "Speakers" is recorded from their monitors and measured. Runs only on the private sound server
// under a display (scripts/test.d/70-whole-system); skipped elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/backend/app_run.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/tests/support/x11_tools.h"
#include "platform/tests/support/file_text.h"
#include "relay/tests/support/sink_probe.h"
#include "relay/wav_file.h"
#include "support/cli_run.h"
#include "support/test_folders.h"

using namespace korvane;
using namespace korvane::testing;
using namespace korvane::relay;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr double kRate = 48000;
using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string output(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

// Power of one frequency in the mono sum of interleaved stereo frames [from, to) (Goertzel).
double bin(const std::vector<float>& x, std::size_t from, std::size_t to, double freq) {
  const double w = 2 * M_PI * freq / kRate, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    double s = 0.5 * (x[2 * i] + x[2 * i + 1]) + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return std::max(s1 * s1 + s2 * s2 - coeff * s1 * s2, 0.0);
}

// Amplitude of a tone in the mono sum over the last `span` seconds of a recording: the median of
// 25 ms windows (the drift correction may move the tone by up to 2 Hz; a block dropped on a loaded
// machine spoils a window or two, not the figure).
double toneLevel(const std::vector<float>& rec, double span, double freq = 1000) {
  const std::size_t frames = rec.size() / 2, n = 1200;
  const auto want = static_cast<std::size_t>(span * kRate);
  if (frames < want || want < n) return 0;
  std::vector<double> windows;
  for (std::size_t w = frames - want; w + n <= frames; w += n) {
    windows.push_back(2 * std::sqrt(bin(rec, w, w + n, freq)) / static_cast<double>(n));
  }
  std::nth_element(windows.begin(), windows.begin() + windows.size() / 2, windows.end());
  return windows[windows.size() / 2];
}

// The frequencies at which the EQ is heard (1 kHz, the reference, among them).
constexpr double kProbeHz[] = {90, 200, 500, 1000, 3000, 6000, 12000};

// Level in dB of a tone near freq over a recording: in each window of 100 ms, the power of the
// Hann-windowed spectrum within 40 Hz of freq (so that the drift correction, which moves a tone
// by a few hertz, keeps it whole, and the next probe tone, 110 Hz away at the least, stays out);
// the median over the windows, so that a block dropped on a loaded machine spoils a window, not
// the figure.
double probeDb(const std::vector<float>& rec, double freq) {
  const std::size_t frames = rec.size() / 2, n = 4800;
  std::vector<float> windowed(2 * n);
  std::vector<double> powers;
  for (std::size_t w = 0; w + n <= frames; w += n) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto hann = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / n));
      windowed[2 * i] = hann * rec[2 * (w + i)];
      windowed[2 * i + 1] = hann * rec[2 * (w + i) + 1];
    }
    double sum = 0;
    for (int k = -4; k <= 4; ++k) sum += bin(windowed, 0, n, freq + 10.0 * k);
    powers.push_back(sum);
  }
  if (powers.empty()) return -300;
  std::nth_element(powers.begin(), powers.begin() + powers.size() / 2, powers.end());
  return 10 * std::log10(powers[powers.size() / 2] + 1e-30);
}

// Response in dB of the EQ's band shapes (peaking, low and high shelf) at 48 kHz.
struct Band {
  std::string type;
  double freq, gainDb, q;
};
double curveDb(const std::vector<Band>& bands, double f) {
  double total = 0;
  for (const Band& b : bands) {
    const double a = std::pow(10, b.gainDb / 40), w0 = 2 * M_PI * b.freq / kRate;
    const double cw = std::cos(w0), alpha = std::sin(w0) / (2 * b.q), sa = 2 * std::sqrt(a) * alpha;
    double b0, b1, b2, a0, a1, a2;
    if (b.type == "PK") {
      b0 = 1 + alpha * a, b1 = -2 * cw, b2 = 1 - alpha * a;
      a0 = 1 + alpha / a, a1 = -2 * cw, a2 = 1 - alpha / a;
    } else if (b.type == "LSC") {
      b0 = a * ((a + 1) - (a - 1) * cw + sa), b1 = 2 * a * ((a - 1) - (a + 1) * cw);
      b2 = a * ((a + 1) - (a - 1) * cw - sa), a0 = (a + 1) + (a - 1) * cw + sa;
      a1 = -2 * ((a - 1) + (a + 1) * cw), a2 = (a + 1) + (a - 1) * cw - sa;
    } else {
      b0 = a * ((a + 1) + (a - 1) * cw + sa), b1 = -2 * a * ((a - 1) + (a + 1) * cw);
      b2 = a * ((a + 1) + (a - 1) * cw - sa), a0 = (a + 1) - (a - 1) * cw + sa;
      a1 = 2 * ((a - 1) - (a + 1) * cw), a2 = (a + 1) - (a - 1) * cw - sa;
    }
    const std::complex<double> z = std::polar(1.0, -2 * M_PI * f / kRate);
    total += 20 * std::log10(std::abs((b0 + b1 * z + b2 * z * z) / (a0 + a1 * z + a2 * z * z)));
  }
  return total;
}

std::vector<float> scaled(std::vector<float> s, float by) {
  for (float& v : s) v *= by;
  return s;
}

// The probe tones, 0.02 each, the same in both channels.
std::vector<float> probeTones(double secs) {
  const auto n = static_cast<std::size_t>(kRate * secs);
  std::vector<float> s(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0;
    for (const double f : kProbeHz)
      v += 0.02 * std::sin(2 * M_PI * f * static_cast<double>(i) / kRate);
    s[2 * i] = s[2 * i + 1] = static_cast<float>(v);
  }
  return s;
}

// Records a sink's monitor for a while and answers what it played.
std::vector<float> record(const std::wstring& sink, std::chrono::milliseconds span) {
  sink_probe::Monitor m;
  if (!m.open(sink)) return {};
  m.start();
  std::this_thread::sleep_for(span);
  m.stop();
  return m.samples();
}

double db(double ratio) { return 20 * std::log10(std::max(ratio, 1e-12)); }

// The relay's run as its status tells it: Audio Safe Mode, the seconds the run has lasted and the
// dropouts counted in it.
struct RelayRun {
  bool safe = false;
  int seconds = 0;
  int underruns = 0;
  // The dropouts since `before`; a run started since then (a switch to Audio Safe Mode, a
  // restart) counts as many.
  int dropoutsSince(const RelayRun& before) const {
    if (safe != before.safe || seconds < before.seconds) return 1000;
    return underruns - before.underruns;
  }
};

// A dropout spoils a window or two of the 80 that two recordings of 1 s measure, and their median
// holds while far fewer are spoiled; sound that a machine which cannot keep up with the relay's
// low-latency mode breaks up drops out 10-20 times a second, at a lower level that holds still.
constexpr int kMostDropoutsInALevel = 8;

// The tone level on a sink once it holds still: two 1 s recordings in a row within 0.2 dB (a
// start-up or a change may still be settling; a loaded machine may drop a block now and then),
// and, where the relay plays on the sink, in one run of the relay with few dropouts while they
// ran (broken-up sound is not the chain's level, and the relay's dropouts soon switch it to
// Audio Safe Mode).
double steadyLevel(const std::wstring& sink, const std::function<RelayRun()>& relay = {}) {
  auto run = [&] { return relay ? relay() : RelayRun{}; };
  RelayRun since = run();
  double last = toneLevel(record(sink, 1200ms), 1.0);
  for (int i = 0; i < 15; ++i) {
    const RelayRun between = run();
    const double now = toneLevel(record(sink, 1200ms), 1.0);
    if (std::fabs(db(now / last)) < 0.2 && run().dropoutsSince(since) < kMostDropoutsInALevel)
      return (now + last) / 2;
    last = now;
    since = between;
  }
  return last;
}

class WholeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!std::getenv("KORVANE_SOUND_SERVER") || display == nullptr || *display == '\0')
      GTEST_SKIP() << "needs a display and the private sound server";
    lock_ = ::open("/tmp/korvane-port-47800.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock_, 0);
    ::flock(lock_, LOCK_EX);
    runtime_ = std::getenv("XDG_RUNTIME_DIR");
    for (const char* v : {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "XDG_CONFIG_HOME"}) {
      ::setenv(v, (home_ / v).c_str(), 1);
    }
  }
  void TearDown() override {
    if (lock_ >= 0) ::close(lock_);
  }

  TempFolder home_;
  std::string runtime_;
  int lock_ = -1;
};

std::string shot(const char* name) { return std::string(KORVANE_BUILD_DIR) + "/" + name; }

}  // namespace

TEST_F(WholeSystem, GameToHeadphonesRemoteHudStylesTapUnplugAndQuit) {
  const fs::path dir = home_.path();
  std::promise<shell::GtkShell*> ready;
  RunParts parts;
  parts.onReady = [&ready](shell::App& app) {
    ready.set_value(dynamic_cast<shell::GtkShell*>(&app));
  };
  const auto started = Clock::now();
  int code = -1;
  std::thread main([&] { code = run({"korvane"}, std::move(parts)); });
  shell::GtkShell* app = ready.get_future().get();
  ASSERT_NE(app, nullptr);
  auto in = [app](const char* label, const std::string& script) {
    Outcome<std::string> r = app->evaluate(label, script);
    return r.ok() ? r.value() : "error: " + r.error();
  };
  auto page = [&](const std::string& script) { return in("main", script); };
  auto text = [&](const char* label) { return in(label, "document.body.innerText"); };
  auto relayStatus = [&] {
    json st = json::parse(page("__KORVANE_SHELL__.invoke('relay_call', {method: 'status', "
                               "params: {}})"),
                          nullptr, false);
    return st.is_object() ? st : json::object();
  };
  auto relayRun = [&] {
    const json st = relayStatus();
    const json stats = st.value("stats", json::object());
    return RelayRun{.safe = st.value("safe", false),
                    .seconds = stats.value("seconds", 0),
                    .underruns = stats.value("underruns", 0)};
  };
  // The programs this process started (korvane runs in it), by name.
  auto children = [](const std::string& name) {
    std::vector<int> pids;
    std::istringstream list(output("pgrep -P " + std::to_string(::getpid()) + " -x " + name));
    for (int pid; list >> pid;) pids.push_back(pid);
    return pids;
  };
  auto ended = [](int pid) {
    std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };

  // The main window opens and the page asks for the relay; with no output chosen it idles.
  ASSERT_TRUE(
      waitFor([&] { return page("document.querySelector('#root .out') !== null") == "true"; }, 60s))
      << text("main");
  ASSERT_TRUE(waitFor([&] { return relayStatus().value("state", "") != ""; }, 20s)) << text("main");

  // The game plays a sine; the user picks "Headphones" in the dock's Output list.
  const fs::path sineFile =
      sink_probe::writeRaw(dir, "sine.raw", scaled(sink_probe::testSignal(600, false), 0.5f));
  auto game = std::make_unique<sink_probe::Player>(sineFile, "cable_input");
  ASSERT_TRUE(game->started());
  ASSERT_TRUE(waitFor(
      [&] {
        return page(
                   "(() => { const s = document.querySelector('#root .out'); s.focus(); "
                   "return [...s.options].some(o => o.value === 'Headphones'); })()") == "true";
      },
      20s));
  const auto chosen = Clock::now();
  ASSERT_EQ(page("(() => { const s = document.querySelector('#root .out'); "
                 "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set"
                 ".call(s, 'Headphones'); s.dispatchEvent(new Event('change', {bubbles: true})); "
                 "return s.value; })()"),
            "\"Headphones\"");

  // Sound arrives within the start-up time, at the offline chain's level for the same settings.
  json st;
  ASSERT_TRUE(waitFor(
      [&] {
        st = relayStatus();
        return st.value("state", "") == "running" &&
               st.value("stats", json::object()).value("receiving", false);
      },
      15s))
      << st.dump();
  const double startUp = seconds(chosen);
  EXPECT_EQ(st["stats"].value("output", ""), "Headphones");
  const double base = steadyLevel(L"Headphones", relayRun);
  std::printf(
      "whole system: sound on the headphones %.2f s after the output was chosen (%.2f s "
      "after start)\n",
      startUp, seconds(started));

  WavData sineWav;
  sineWav.sampleRate = 48000;
  sineWav.channels = 2;
  sineWav.samples = scaled(sink_probe::testSignal(2.0, false), 0.5f);
  ASSERT_TRUE(writeWav((dir / "in.wav").string(), sineWav));
  json live = st.value("live", json::object()), config = st.value("config", json::object());
  EXPECT_EQ(live.value("boostDb", -1.0), 0.0);
  EXPECT_EQ(live.value("balanceDb", -1.0), 0.0);
  const std::string offline =
      std::string(KORVANE_BUILD_DIR) + "/relay/ovx_relay --offline " + (dir / "in.wav").string() +
      " " + (dir / "out.wav").string() + " --hrir '" + config.value("hrir", "") + "' --upmix " +
      live.value("upmix", "off") + " --gain " + std::to_string(live.value("gainDb", 0.0));
  ASSERT_EQ(std::system((offline + " >/dev/null 2>&1").c_str()), 0) << offline;
  WavData ref;
  ASSERT_TRUE(readWav((dir / "out.wav").string(), ref));
  const double refLevel = toneLevel(ref.samples, 1.0);
  std::printf("whole system: 1 kHz on the headphones %.4f, offline chain %.4f (%+.2f dB)\n", base,
              refLevel, db(base / refLevel));
  EXPECT_NEAR(db(base / refLevel), 0.0, 1.0);

  // The remote: volume +2 answers 204 and the level rises by 2 dB; mute, and mute again.
  CliRun volume = runCli(dir, {"volume", "+2"});
  EXPECT_EQ(volume.exitCode, 0) << volume.err;
  EXPECT_EQ(volume.out, "ok: volume +2\n");
  ASSERT_TRUE(waitFor([&] { return relayStatus()["live"].value("gainDb", 0.0) == 2.0; }, 5s));
  const double louder = steadyLevel(L"Headphones", relayRun);
  std::printf("whole system: volume +2 moved the level by %+.2f dB\n", db(louder / base));
  EXPECT_NEAR(db(louder / base), 2.0, 0.3);
  EXPECT_EQ(runCli(dir, {"mute"}).exitCode, 0);
  ASSERT_TRUE(waitFor([&] { return relayStatus()["live"].value("mute", false); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(db(toneLevel(record(L"Headphones", 1000ms), 0.5) / louder), -60.0);
  EXPECT_EQ(runCli(dir, {"mute"}).exitCode, 0);
  ASSERT_TRUE(waitFor([&] { return !relayStatus()["live"].value("mute", true); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_NEAR(db(steadyLevel(L"Headphones", relayRun) / louder), 0.0, 0.5);

  // korvane-cli overlay opens the HUD with the Live Tune page; again closes it.
  EXPECT_EQ(runCli(dir, {"overlay"}).exitCode, 0);
  EXPECT_TRUE(waitFor(
      [&] {
        return app->window("hud") &&
               in("hud", "location.pathname + ' ' + document.readyState") == "\"/hud complete\"";
      },
      20s));
  EXPECT_TRUE(waitFor([&] { return text("hud").find("LIVE") != std::string::npos; }, 10s))
      << text("hud");
  std::this_thread::sleep_for(1s);  // drawn on the screen, not only loaded
  EXPECT_TRUE(app->saveScreenshot(shot("korvane-whole-hud.png")));
  EXPECT_EQ(runCli(dir, {"overlay"}).exitCode, 0);
  EXPECT_TRUE(waitFor([&] { return !app->window("hud"); }, 10s));

  // The main window while the game plays (the README's picture, see scripts/screenshot).
  EXPECT_TRUE(app->saveScreenshot(shot("korvane-whole-main.png"), "main"));
  auto click = [&](const std::string& selector, const std::string& label) {
    return page("(b => b ? (b.click(), 'clicked') : 'none')([...document.querySelectorAll('" +
                selector + "')].find(b => b.textContent.trim() === '" + label + "'))");
  };
  // Setup, Settings and the first guide of Help, as a user on this desktop reads them.
  struct View {
    const char* show;  // the button that shows it
    const char* selector;
    const char* drawn;  // a text of the view once it is drawn
    const char* file;
  };
  for (const View& v : {View{"Setup", ".tabs button", "1 · Game audio source", "setup"},
                        View{"Settings", ".tabs button", "Start when I log in", "settings"},
                        View{"▶ Help & Guides", "button", "First setup in 3 minutes", "help"}}) {
    EXPECT_EQ(click(v.selector, v.show), "\"clicked\"") << v.show;
    // (the text as written: headings are shown in capitals)
    const std::string drawn = "document.body.textContent.includes('" + std::string(v.drawn) + "')";
    EXPECT_TRUE(waitFor([&] { return page(drawn) == "true"; }, 10s)) << v.show;
    if (std::string(v.file) == "help") {
      EXPECT_EQ(page("(c => c ? (c.click(), 'opened') : 'none')("
                     "document.querySelector('.video-card'))"),
                "\"opened\"");
      EXPECT_TRUE(waitFor(
          [&] {
            return page("document.body.textContent.includes('Make a virtual cable')") == "true";
          },
          10s))
          << text("main");
    }
    if (std::string(v.file) == "settings") {  // its App section, with autostart and uninstall
      page(
          "([...document.querySelectorAll('h2')].find(h => h.textContent === 'App')"
          "?.scrollIntoView(), 1)");
    }
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(app->saveScreenshot(shot(("korvane-whole-" + std::string(v.file) + ".png").c_str()),
                                    "main"));
  }
  EXPECT_EQ(click(".tabs button", "Tune"), "\"clicked\"");

  // A style chip clicked on the Quick Tune card changes the EQ heard, as the style's curve says.
  game.reset();
  game = std::make_unique<sink_probe::Player>(
      sink_probe::writeRaw(dir, "tones.raw", probeTones(600)), "cable_input");
  std::this_thread::sleep_for(1500ms);
  const std::vector<float> flat = record(L"Headphones", 6000ms);
  app->injectTrayMenu("card");
  ASSERT_TRUE(waitFor([&] { return text("card").find("Competitive") != std::string::npos; }, 20s))
      << text("card");
  EXPECT_EQ(in("card",
               "[...document.querySelectorAll('.chip')].find(c => c.textContent === "
               "'Competitive').click() ?? 'clicked'"),
            "\"clicked\"");
  ASSERT_TRUE(waitFor([&] { return !relayStatus().value("eqBands", json::array()).empty(); }, 10s))
      << relayStatus().dump();
  std::this_thread::sleep_for(500ms);
  const std::vector<float> styled = record(L"Headphones", 6000ms);
  const std::vector<Band> comp = {
      {"LSC", 180, -5, 0.7}, {"PK", 3000, 2.5, 0.9}, {"HSC", 9000, 1, 0.7}};
  const double at1k = probeDb(styled, 1000) - probeDb(flat, 1000);
  for (double f : kProbeHz) {
    if (f == 1000) continue;
    const double heard = probeDb(styled, f) - probeDb(flat, f) - at1k;
    const double curve = curveDb(comp, f) - curveDb(comp, 1000);
    std::printf("whole system: Competitive at %.0f Hz heard %+.2f dB, curve %+.2f dB\n", f, heard,
                curve);
    EXPECT_NEAR(heard, curve, 1.0) << f << " Hz";
  }

  if (auto card = app->window("card")) card->close();  // the mix's page in full, for its picture
  // The stream mix from its page: the page lists the programs that play, the game (a player
  // with a name of its own: other players named pacat may run on this machine) is chosen at
  // -6 dB with "Speakers" as the output, and Start plays it there at that gain.
  // (the tones' player ends first, so that the only player is the sine's)
  game.reset();
  const std::string shooter = (dir / "shooter").string();
  std::string pacat = output("command -v pacat");
  pacat.erase(pacat.find_last_not_of("\n") + 1);
  fs::copy_file(pacat, shooter);
  fs::permissions(shooter, fs::perms::owner_all);
  game = std::make_unique<sink_probe::Player>(sineFile, "cable_input", shooter);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(page("(document.querySelector('.tapmenu > button').click(), 'opened')"), "\"opened\"");
  EXPECT_TRUE(
      waitFor([&] { return click("button", "Open RazoveRez page ›") == "\"clicked\""; }, 10s));
  ASSERT_TRUE(
      waitFor([&] { return page("document.querySelector('.razoverez') !== null") == "true"; }, 20s))
      << text("main");
  // One source, the game: the default rows of voice chat and the desktop go.
  const std::string rows = "document.querySelectorAll('.razoverez .tap-source').length";
  for (int n = 0; n < 4 && page(rows) != "1"; ++n) {
    page(
        "([...document.querySelectorAll('.razoverez .tap-source button[title=Remove]')].pop()"
        ".click(), 1)");
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(page(rows), "1") << text("main");
  const std::string appSelect =
      "document.querySelector('select[aria-label=\"Application of source 1\"]')";
  ASSERT_TRUE(waitFor(
      [&] {
        click("button", "Refresh apps");
        std::this_thread::sleep_for(300ms);
        return page("[..." + appSelect + ".options].some(o => o.value === 'shooter')") == "true";
      },
      20s))
      << page("[..." + appSelect + ".options].map(o => o.text).join(', ')");
  std::printf("whole system: the stream mix page lists %s\n",
              page("[..." + appSelect + ".options].map(o => o.text).join(', ')").c_str());
  auto choose = [&](const std::string& select, const std::string& value) {
    return page("(s => { s.value = '" + value +
                "'; s.dispatchEvent(new Event('change', {bubbles: true})); return s.value; })(" +
                select + ")");
  };
  EXPECT_EQ(choose(appSelect, "shooter"), "\"shooter\"");
  const std::string outputSelect = "document.querySelector('select[aria-label=\"Stream output\"]')";
  ASSERT_TRUE(waitFor(
      [&] {
        return page("[..." + outputSelect + ".options].some(o => o.value === 'Speakers')") ==
               "true";
      },
      20s));
  EXPECT_EQ(choose(outputSelect, "Speakers"), "\"Speakers\"");
  // A range input takes a new value through the element's own setter, as typing would.
  EXPECT_EQ(page("(r => { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                 ".set.call(r, '-6'); r.dispatchEvent(new Event('input', {bubbles: true})); "
                 "return r.value; })(document.querySelector('input[aria-label=\"Gain of source "
                 "1\"]'))"),
            "\"-6\"");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(click("button", "Start RazoveRez"), "\"clicked\"");
  ASSERT_TRUE(waitFor([&] { return !children("ovx_razoverez").empty(); }, 10s));
  double tapped = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        tapped = toneLevel(record(L"Speakers", 1200ms), 1.0);
        return std::fabs(db(tapped / (0.25 * std::pow(10, -6 / 20.0)))) < 1.0;
      },
      20s))
      << page("__KORVANE_SHELL__.invoke('razoverez_status', {}).then(JSON.stringify)");
  std::printf("whole system: the stream tap plays the game on Speakers at %+.2f dB (set -6 dB)\n",
              db(tapped / 0.25));
  EXPECT_TRUE(
      waitFor([&] { return text("main").find("Stop RazoveRez") != std::string::npos; }, 10s));
  EXPECT_TRUE(app->saveScreenshot(shot("korvane-whole-razoverez.png"), "main"));

  // Unplugged headphones: the relay waits for its output and the page says so; plugged in
  // again, sound comes back without anyone doing anything.
  const double before = steadyLevel(L"Headphones", relayRun);
  const std::string module = output(
      "pactl list short modules | awk '/module-null-sink/ && /sink_name=headphones/ "
      "{print $1}'");
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  EXPECT_TRUE(waitFor(
      [&] {
        json now = relayStatus();
        return now.value("state", "") == "waiting" &&
               now.value("message", "").find("Headphones") != std::string::npos &&
               text("main").find("Engine · waiting") != std::string::npos &&
               text("main").find("A device Korvane uses is not connected.") != std::string::npos;
      },
      30s))
      << relayStatus().dump() << text("main");
  EXPECT_TRUE(app->saveScreenshot(shot("korvane-whole-unplugged.png")));  // the page as it waits
  const auto replugged = Clock::now();
  ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=headphones "
                        "format=float32le rate=48000 channels=2 "
                        "sink_properties=device.description=Headphones >/dev/null && "
                        "pactl load-module module-loopback source=keepalive sink=headphones "
                        "latency_msec=10 >/dev/null"),
            0);
  double back = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        back = toneLevel(record(L"Headphones", 1200ms), 1.0);
        return std::fabs(db(back / before)) < 1.0;
      },
      30s));
  std::printf(
      "whole system: sound back %.1f s after the headphones returned (%+.2f dB, %.4f "
      "before the unplug)\n",
      seconds(replugged), db(back / before), before);
  EXPECT_TRUE(waitFor([&] { return text("main").find("Engine · live") != std::string::npos; }, 10s))
      << text("main");

  // The tray's Quit ends the stream tap, the relay and the application, and leaves nothing behind.
  const std::vector<int> relays = children("ovx_relay"), taps = children("ovx_razoverez");
  EXPECT_EQ(relays.size(), 1u);
  app->injectTrayMenu("quit");
  main.join();
  EXPECT_EQ(code, 0);
  for (int pid : relays) EXPECT_TRUE(ended(pid)) << "relay " << pid;
  for (int pid : taps) EXPECT_TRUE(ended(pid)) << "stream tap " << pid;
  EXPECT_FALSE(fs::exists(runtime_ + "/korvane-relay"));
  EXPECT_FALSE(fs::exists(runtime_ + "/korvane-relay.lock"));
}

// The states a user meets, in the real window, each kept as a screenshot in BUILD/ui-screens:
// the first start, a missing virtual cable (and the cable made while Korvane runs), sound
// playing, AutoEQ without a connection, Settings, unplugged headphones and, last, the sound
// server gone, whose reason the relay hands to the page. It stops the private sound server, so
// it runs after every other test of this stage.
TEST_F(WholeSystem, PageStatesInTheRealWindowAndTheRelaysReasonOnceTheServerStops) {
  const fs::path dir = home_.path();
  std::promise<shell::GtkShell*> ready;
  RunParts parts;
  parts.onReady = [&ready](shell::App& app) {
    ready.set_value(dynamic_cast<shell::GtkShell*>(&app));
  };
  int code = -1;
  std::thread main([&] { code = run({"korvane"}, std::move(parts)); });
  shell::GtkShell* app = ready.get_future().get();
  ASSERT_NE(app, nullptr);
  // A failed step ends the test; the application is then quit as well.
  struct Quit {
    shell::GtkShell* app;
    std::thread& main;
    ~Quit() {
      if (!main.joinable()) return;
      app->injectTrayMenu("quit");
      main.join();
    }
  } quit{app, main};
  auto page = [app](const std::string& script) {
    Outcome<std::string> r = app->evaluate("main", script);
    return r.ok() ? r.value() : "error: " + r.error();
  };
  // The page's text (as a JSON string: quotation marks in it come escaped).
  auto text = [&] { return page("document.body.innerText"); };
  auto shows = [&](const std::string& words, std::chrono::milliseconds limit = 30s) {
    return waitFor([&] { return text().find(words) != std::string::npos; }, limit);
  };
  auto click = [&](const std::string& selector, const std::string& label) {
    return page("(() => { const e = [...document.querySelectorAll('" + selector +
                "')].find(e => e.textContent.trim() === '" + label +
                "'); if (!e) return 'missing'; e.click(); return 'clicked'; })()");
  };
  // The dock's output list as it stands, without focusing it (focus reads the list again).
  auto outputs = [&] {
    return page("[...document.querySelector('#root .out').options].map(o => o.value).join('|')");
  };
  const fs::path screens = fs::path(KORVANE_BUILD_DIR) / "ui-screens";
  fs::create_directories(screens);
  auto screenshot = [&](const std::string& name) {
    std::this_thread::sleep_for(800ms);  // drawn on the screen, not only laid out
    EXPECT_TRUE(app->saveScreenshot((screens / ("real-" + name + ".png")).string(), "main"))
        << name;
  };
  auto pactl = [](const std::string& args) {
    return std::system(("pactl " + args + " >/dev/null").c_str());
  };
  auto unload = [](const std::string& pattern) {
    const std::string found =
        output("pactl list short modules | awk '/" + pattern + "/ {print $1}'");
    std::istringstream ids(found);
    int n = 0;
    for (std::string id; ids >> id; ++n) std::system(("pactl unload-module " + id).c_str());
    return n;
  };

  // First start: nothing chosen, the banner asks for the headphones.
  ASSERT_TRUE(shows("Choose your headphones in the Output list below", 60s)) << text();
  screenshot("first-start");

  // No virtual cable: the relay listens to the default output, and the page says so.
  ASSERT_GT(unload("module-remap-source.*cable_output"), 0);
  ASSERT_GT(unload("module-null-sink.*sink_name=cable_input"), 0);
  ASSERT_TRUE(waitFor(
      [&] {
        return page(
                   "(() => { const s = document.querySelector('#root .out'); s.focus(); "
                   "return [...s.options].some(o => o.value === 'Headphones'); })()") == "true";
      },
      20s));
  ASSERT_EQ(page("(() => { const s = document.querySelector('#root .out'); "
                 "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set"
                 ".call(s, 'Headphones'); s.dispatchEvent(new Event('change', {bubbles: true})); "
                 "s.blur(); return s.value; })()"),
            "\"Headphones\"");
  EXPECT_TRUE(shows("The virtual cable is missing, so Korvane listens to Speakers")) << text();
  EXPECT_EQ(outputs().find("CABLE Input"), std::string::npos) << outputs();
  screenshot("cable-missing");

  // The cable made with the README's two commands while Korvane runs: the relay switches to it
  // by itself and the dock lists "CABLE Input" within seconds, without a click.
  ASSERT_EQ(pactl("load-module module-null-sink sink_name=cable_input norewinds=1 "
                  "\"sink_properties='device.description=\\\"CABLE Input\\\"'\""),
            0);
  ASSERT_EQ(pactl("load-module module-remap-source source_name=cable_output "
                  "master=cable_input.monitor "
                  "\"source_properties='device.description=\\\"CABLE Output\\\"'\""),
            0);
  const auto made = Clock::now();
  EXPECT_TRUE(waitFor([&] { return outputs().find("CABLE Input") != std::string::npos; }, 10s))
      << outputs();
  std::printf("whole system: the dock lists the new cable %.1f s after it was made\n",
              seconds(made));
  EXPECT_TRUE(
      waitFor([&] { return text().find("virtual cable is missing") == std::string::npos; }, 15s))
      << text();

  // Sound playing.
  const fs::path sineFile =
      sink_probe::writeRaw(dir, "sine.raw", scaled(sink_probe::testSignal(600, false), 0.5f));
  auto game = std::make_unique<sink_probe::Player>(sineFile, "cable_input");
  ASSERT_TRUE(game->started());
  EXPECT_TRUE(shows("Engine · live")) << text();
  screenshot("running");

  // The shell's own pop-ups in the page's colours: a tooltip, and the list the output select opens.
  // The window sits at the screen's corner, so page positions are screen positions.
  auto centre = [&](const std::string& selector) {
    json box = json::parse(page("(() => { const r = document.querySelector('" + selector +
                                "').getBoundingClientRect(); return {x: Math.round(r.x + "
                                "r.width / 2), y: Math.round(r.y + r.height / 2)}; })()"),
                           nullptr, false);
    return box.is_object() ? std::pair<int, int>{box.value("x", 0), box.value("y", 0)}
                           : std::pair<int, int>{0, 0};
  };
  ASSERT_NE(app->window("main"), nullptr);
  app->window("main")->setPosition(0, 0);
  std::this_thread::sleep_for(500ms);
  auto [pillX, pillY] = centre(".pills .pill");
  fakeMove(pillX - 3, pillY);
  fakeMove(pillX, pillY);
  std::this_thread::sleep_for(2500ms);  // the tooltip's delay, then drawn
  EXPECT_TRUE(app->saveScreenshot((screens / "real-tooltip.png").string()));
  auto [outX, outY] = centre("#root .out");
  fakeClick(outX, outY);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(app->saveScreenshot((screens / "real-select-open.png").string()));
  fakeKey("Escape", true);
  fakeKey("Escape", false);
  std::this_thread::sleep_for(300ms);

  // AutoEQ without a connection (the page's downloads fail as they do offline).
  ASSERT_EQ(click(".tabs button", "AutoEQ"), "\"clicked\"");
  ASSERT_TRUE(waitFor(
      [&] {
        return page(
                   "(() => { const s = document.querySelector('.search'); if (!s || "
                   "!s.placeholder.startsWith('Search')) return false; "
                   "window.fetch = () => Promise.reject(new TypeError('Load failed')); "
                   "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set"
                   ".call(s, 'sony wh-1000xm4'); s.dispatchEvent(new Event('input', {bubbles: "
                   "true})); return true; })()") == "true";
      },
      20s));
  ASSERT_TRUE(waitFor(
      [&] {
        return page(
                   "(() => { const r = document.querySelector('.results .result'); "
                   "if (!r) return false; r.click(); return true; })()") == "true";
      },
      10s));
  EXPECT_TRUE(shows("could not be downloaded: there is no internet connection.")) << text();
  screenshot("autoeq-offline");

  ASSERT_EQ(click(".tabs button", "Settings"), "\"clicked\"");
  EXPECT_TRUE(waitFor(
      [&] { return page("document.querySelector('main h2')?.textContent") == "\"Engine\""; }, 10s))
      << text();
  screenshot("settings");
  ASSERT_EQ(click(".tabs button", "Tune"), "\"clicked\"");

  // Unplugged headphones: the relay waits for them and the page names what to do.
  ASSERT_GT(unload("module-null-sink.*sink_name=headphones"), 0);
  EXPECT_TRUE(shows("A device Korvane uses is not connected.")) << text();
  EXPECT_TRUE(shows("no active render device matches")) << text();
  screenshot("unplugged");

  // The sound server stops: the relay's own reason reaches the page with its fix.
  game.reset();
  const char* soundDir = std::getenv("KORVANE_SOUND_DIR");
  ASSERT_NE(soundDir, nullptr);
  // The private server: the PulseAudio whose command line names the server's own folder.
  int server = 0;
  std::istringstream servers(output("pgrep -u " + std::to_string(::getuid()) + " -x pulseaudio"));
  for (int pid; servers >> pid;) {
    std::string line = fileText("/proc/" + std::to_string(pid) + "/cmdline");
    if (line.find(std::string(soundDir) + "/server.pa") != std::string::npos) server = pid;
  }
  ASSERT_NE(server, 0) << "no private PulseAudio server";
  ASSERT_EQ(::kill(server, SIGTERM), 0);
  EXPECT_TRUE(shows("cannot connect to the sound server")) << text();
  EXPECT_TRUE(shows("No sound server answers.")) << text();
  screenshot("no-sound-server");

  app->injectTrayMenu("quit");
  main.join();
  EXPECT_EQ(code, 0);
}
