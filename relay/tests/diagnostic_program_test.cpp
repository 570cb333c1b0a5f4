// Diagnostic recordings and health checks through the running service on the simulated audio
// world: the refusals, a 5 s recording of a 6-channel source, and a recording cut short by the
// relay's shutdown.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/tests/support/temp_dir.h"
#include "relay/tests/support/recording_files.h"
#include "relay/tests/support/relay_process.h"
#include "relay/tests/support/rpc_client.h"
#include "relay/wav_file.h"

namespace korvane::relay {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each test gets its own folder, which holds the world file and the service's socket, so runs
// don't meet. A test starts the service with serve, then connects an RpcClient to socket() and
// polls with the wait helpers.
class DiagnosticProgram : public ::testing::Test {
 protected:
  // A six-channel line input carrying a sine, headphones with enhancements on, speakers.
  void SetUp() override {
    // Speakers are the default output but serve routes to Headphones, so the checks must tell the
    // two apart. The sysFx value of 0 is what makes the checks report enhancements. Mic names no
    // format and comes up with two channels, unlike the six of Line In.
    const json world = {
        {"devices",
         {{{"id", "{0.0.1.00000000}.{line}"},
           {"flow", "capture"},
           {"name", "Line In"},
           {"format", {{"rate", 48000}, {"channels", 6}}},
           {"signal", {{"type", "sine"}, {"frequency", 1000}, {"amplitude", 0.25}}}},
          {{"id", "{0.0.1.00000000}.{mic}"},
           {"flow", "capture"},
           {"name", "Mic"},
           {"signal", {{"type", "sine"}, {"frequency", 500}, {"amplitude", 0.25}}}},
          {{"id", "{0.0.0.00000000}.{spk}"},
           {"flow", "render"},
           {"name", "Speakers"},
           {"default", true}},
          {{"id", "{0.0.0.00000000}.{hp}"},
           {"flow", "render"},
           {"name", "Headphones"},
           {"sysFx", 0}}}}};
    std::ofstream(dir.path() / "world.json") << world.dump(2);
  }
  std::unique_ptr<RelayProcess> serve(std::vector<std::string> extra,
                                      std::map<std::string, std::string> env = {}) {
    // These two are set last and so win over the caller's values: the first selects the simulated
    // world, the second places the socket where socket() expects it.
    env["KORVANE_AUDIO"] = "sim:" + (dir.path() / "world.json").string();
    env["XDG_RUNTIME_DIR"] = dir.path().string();
    std::vector<std::string> args = {"--serve", "--hrir",   "synthetic",  "--capture",
                                     "Line In", "--output", "Headphones", "--shared"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<RelayProcess>(args, env);
    // The service prints this line once it serves, so waiting for it keeps a client from
    // connecting too early. A timeout is recorded as a failure, but the process is still returned.
    EXPECT_TRUE(p->waitForOutput("serving on " + socket() + "\n", 5000ms)) << p->err();
    return p;
  }
  std::string socket() const { return (dir.path() / "korvane-relay").string(); }

  // Polls up to 200 times with 50 ms between, about 10 s. On a timeout it returns the last status
  // instead of failing, so callers must check the state themselves.
  static json waitForState(RpcClient& c, const std::string& want) {
    json st;
    for (int i = 0; i < 200; ++i) {
      st = c.call("status").value("result", json::object());
      if (st.value("state", "") == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return st;
  }
  // Allows about 20 s, ample for the 5 s recordings that are waited for here. A reply without
  // "running" counts as still running, so an error answer can't pass for a finished recording.
  static json waitForRecording(RpcClient& c) {
    json st;
    for (int i = 0; i < 400; ++i) {
      st = c.call("diagnosticStatus").value("result", json::object());
      if (!st.value("running", true)) break;
      std::this_thread::sleep_for(50ms);
    }
    return st;
  }
  // Level of one channel of the interleaved samples, as ten times the logarithm of the mean
  // square. A sine of amplitude 0.25 has a mean square of 0.03125, which gives -15.05 dB. The
  // lower bounds of 1 frame and 1e-30 keep an empty or silent file from dividing by zero or taking
  // the logarithm of zero; it gives -300 dB.
  static double rmsDb(const WavData& wav, int channel) {
    double sum = 0;
    for (std::size_t f = 0; f < wav.frames(); ++f) {
      const double v = wav.samples[f * wav.channels + channel];
      sum += v * v;
    }
    return 10 * std::log10(std::max(sum / std::max<std::size_t>(wav.frames(), 1), 1e-30));
  }

  TempDir dir;
};

TEST_F(DiagnosticProgram, RecordsFiveSecondsOfTheRunningEngine) {
  // Started idle, the service answers requests while no audio runs, which the first refusal needs.
  auto relay = serve({"--idle"});
  RpcClient c(socket());
  const fs::path folder = dir.path() / "diag";

  json reply = c.call("startDiagnostic", {{"dir", folder.string()}, {"seconds", 5}});
  EXPECT_EQ(reply["error"]["code"], -32000);
  EXPECT_EQ(reply["error"]["message"],
            "audio is not running; start it before recording a diagnostic");

  ASSERT_EQ(c.call("setConfig", {{"active", true}})["result"], true);
  ASSERT_EQ(waitForState(c, "running")["state"], "running");

  // A plain file in the middle of the path makes creating the folder fail for any user, root
  // included, which taking away permissions would not.
  std::ofstream(dir.path() / "plain-file") << "x";
  const std::string under = (dir.path() / "plain-file" / "diag").string();
  reply = c.call("startDiagnostic", {{"dir", under}, {"seconds", 5}});
  EXPECT_EQ(reply["error"]["code"], -32000);
  EXPECT_EQ(reply["error"]["message"], "cannot create " + under + ": Not a directory");

  // The answer comes at once with the folder while the recording goes on in the background, so the
  // same request right after it meets the running one.
  reply = c.call("startDiagnostic", {{"dir", folder.string()}, {"seconds", 5}});
  ASSERT_EQ(reply["result"], json({{"dir", folder.string()}})) << reply.dump();
  reply = c.call("startDiagnostic", {{"dir", folder.string()}, {"seconds", 5}});
  EXPECT_EQ(reply["error"]["message"], "a diagnostic recording is already running");

  const json done = waitForRecording(c);
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["result"], folder.string());
  EXPECT_EQ(done["error"], "");
  EXPECT_EQ(done["seconds"], 5);
  EXPECT_GE(done["elapsed"].get<double>(), 5.0);

  WavData input, output;
  ASSERT_NO_FATAL_FAILURE(readRecording(folder, input, output));
  EXPECT_EQ(input.sampleRate, 48000);
  EXPECT_EQ(input.channels, 6);
  EXPECT_EQ(output.sampleRate, 48000);
  EXPECT_EQ(output.channels, 2);
  const json report = json::parse(std::ifstream(folder / "report.json"));
  // The tolerances below use the length the report gives, since a recording may run somewhat
  // longer than the 5 s asked for.
  const double seconds = report["seconds"].get<double>();
  EXPECT_GE(seconds, 5.0);
  EXPECT_EQ(report["inputFrames"], input.frames());
  EXPECT_EQ(report["outputFrames"], output.frames());
  // The simulated line input runs in real time: the files hold about the time recorded.
  EXPECT_NEAR(static_cast<double>(input.frames()), seconds * 48000, 0.1 * seconds * 48000);
  // A tenth of the length: for 5 s that is 240000 frames, give or take 24000.
  EXPECT_NEAR(static_cast<double>(output.frames()), seconds * 48000, 0.1 * seconds * 48000);
  // The expected level is that of a sine, amplitude over the square root of 2, about -15 dB.
  EXPECT_NEAR(rmsDb(input, 0), 20 * std::log10(0.25 / std::sqrt(2.0)),
              1.0);  // the sine as captured
  // The rendered level depends on the processing, so these only show that both ears carry sound.
  EXPECT_GT(rmsDb(output, 0), -40.0);
  EXPECT_GT(rmsDb(output, 1), -40.0);

  EXPECT_EQ(report["sampleRate"], 48000);
  EXPECT_EQ(report["inputChannels"], 6);
  // Capture, output and shared come from the command line in serve; the other values are what the
  // service uses when not told otherwise.
  EXPECT_EQ(report["config"], json({{"block", 32},
                                    {"capture", "Line In"},
                                    {"loopback", ""},
                                    {"output", "Headphones"},
                                    {"shared", true},
                                    {"targetMs", 2.5},
                                    {"safe", false}}));
  EXPECT_EQ(report["checks"]["issues"][0]["id"], "enhancements");
  EXPECT_EQ(report["checks"]["issues"][0]["device"], "Headphones");
  EXPECT_EQ(report["checks"]["devices"].size(), 2u);  // render endpoints only
  // Five seconds should give about five entries; the range leaves two either way for timing.
  EXPECT_GE(report["stats"].size(), 3u);
  EXPECT_LE(report["stats"].size(), 7u);
  EXPECT_EQ(report["stats"][0]["inputChannels"], 6);
  EXPECT_EQ(report["aborted"], false);
  EXPECT_EQ(report["abortReason"], "");

  EXPECT_EQ(c.call("shutdown")["result"], true);
  auto code = relay->waitExit(5000ms);
  // The exit code is empty on a timeout, so it must be checked before it is read.
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// Also the default folder, below a profile folder whose name is not valid UTF-8: the files go to
// the folder's bytes, the answer shows it as text.
TEST_F(DiagnosticProgram, ShutdownDuringARecordingLeavesValidFilesAndAReport) {
  // The byte 0xff never occurs in UTF-8, and JSON text can't carry it as it is.
  const std::string profile = (dir.path() / "profile\xff").string();
  auto relay = serve({}, {{"USERPROFILE", profile}});
  RpcClient c(socket());
  ASSERT_EQ(waitForState(c, "running")["state"], "running");
  const json reply = c.call("startDiagnostic", {{"seconds", 300}});
  const std::string shown = reply["result"].value("dir", "");
  // The three bytes are U+FFFD, the replacement character, standing where the answer can't show
  // 0xff.
  const std::string prefix =
      (dir.path() / "profile\xef\xbf\xbd").string() + "/Documents/Korvane/Diagnostics/";
  ASSERT_EQ(shown.substr(0, prefix.size()), prefix) << reply.dump();
  // The last part of the name comes from the answer because the test can't know it beforehand; it
  // is put behind the real bytes of the profile folder, where the files are.
  const fs::path folder = profile + "/Documents/Korvane/Diagnostics/" + shown.substr(prefix.size());
  // Long enough for some audio to reach the files, and far from the 300 s asked for, so the
  // shutdown surely falls within the recording.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(c.call("shutdown")["result"], true);
  auto code = relay->waitExit(5000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);

  WavData input, output;
  ASSERT_NO_FATAL_FAILURE(readRecording(folder, input, output));
  EXPECT_GT(input.frames(), 0u);
  EXPECT_GT(output.frames(), 0u);
  const json report = json::parse(std::ifstream(folder / "report.json"));
  EXPECT_LT(report["seconds"].get<double>(), 300.0);
  EXPECT_EQ(report["inputFrames"], input.frames());
  EXPECT_EQ(report["outputFrames"], output.frames());
  // Ending early by a shutdown counts as a regular end, not as an abort.
  EXPECT_EQ(report["aborted"], false);
}

// An engine restart onto a two-channel source neither stops the recording nor changes its files:
// input.wav stops growing, output.wav goes on.
TEST_F(DiagnosticProgram, RecordingGoesOnAcrossAnEngineRestart) {
  auto relay = serve({});
  RpcClient c(socket());
  ASSERT_EQ(waitForState(c, "running")["state"], "running");
  const fs::path folder = dir.path() / "restart";
  ASSERT_EQ(c.call("startDiagnostic", {{"dir", folder.string()}, {"seconds", 5}})["result"]["dir"],
            folder.string());
  // Gives input.wav about 1.5 s of six-channel audio before the source changes.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(c.call("setConfig", {{"capture", "Mic"}})["result"], true);
  const json done = waitForRecording(c);
  EXPECT_EQ(done["result"], folder.string());
  // Shows that the engine really moved to the new source; otherwise the file checks below would
  // prove nothing about a restart.
  EXPECT_EQ(c.call("status")["result"]["stats"]["source"], "Mic");

  WavData input, output;
  ASSERT_NO_FATAL_FAILURE(readRecording(folder, input, output));
  EXPECT_EQ(input.channels, 6);
  EXPECT_EQ(input.sampleRate, 48000);
  // The input stops near 1.5 s, so it must stay below 3 s or 144000 frames, while the output has
  // to be over a second longer.
  EXPECT_LT(input.frames(), 3u * 48000);
  EXPECT_GT(output.frames(), input.frames() + 48000);
  const json report = json::parse(std::ifstream(folder / "report.json"));
  // The report keeps the channel count from the start of the recording, and the last stats entry
  // shows the two channels of the new source.
  EXPECT_EQ(report["inputChannels"], 6);
  EXPECT_EQ(report["stats"].back()["inputChannels"], 2);
  EXPECT_EQ(c.call("shutdown")["result"], true);
  EXPECT_TRUE(relay->waitExit(5000ms));
}

TEST_F(DiagnosticProgram, ChecksReportTheRouteAndTheLastError) {
  auto relay = serve({});
  RpcClient c(socket());
  ASSERT_EQ(waitForState(c, "running")["state"], "running");
  json report = c.call("checks")["result"];
  // The comparison is exact: Speakers have no "enhancements" key at all, instead of one set to
  // false.
  EXPECT_EQ(report["devices"], json::parse(R"j([{"name": "Speakers", "default": true},
        {"name": "Headphones", "default": false, "enhancements": true}])j"));
  ASSERT_EQ(report["issues"].size(), 1u);
  EXPECT_EQ(report["issues"][0]["id"], "enhancements");
  EXPECT_EQ(report["avCapture"], false);
  EXPECT_FALSE(report.contains("lastError"));

  // A route to an output that is not there: the engine waits with its error, which the checks
  // carry along with the missing output.
  ASSERT_EQ(c.call("setConfig", {{"output", "Studio Monitors"}})["result"], true);
  ASSERT_EQ(waitForState(c, "waiting")["state"], "waiting");
  report = c.call("checks")["result"];
  EXPECT_EQ(report["lastError"], "no active render device matches \"Studio Monitors\"");
  // Headphones still have their enhancements on, but they are no longer on the route, so that
  // issue is gone and just the missing output remains.
  ASSERT_EQ(report["issues"].size(), 1u);
  EXPECT_EQ(report["issues"][0]["id"], "output-missing");
  // Waiting for a device counts as not running, so a recording is refused here as it is for an
  // idle service.
  json reply = c.call("startDiagnostic", {{"dir", (dir.path() / "x").string()}});
  EXPECT_EQ(reply["error"]["message"],
            "audio is not running; start it before recording a diagnostic");
  EXPECT_EQ(c.call("shutdown")["result"], true);
  EXPECT_TRUE(relay->waitExit(5000ms));
}

}  // namespace

}  // namespace korvane::relay
