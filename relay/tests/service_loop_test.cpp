// The service loop over its socket, with scripted engine runs: states, waits and retries, Audio
// Safe Mode, the restart flag at start, the start-up EQ file, shutdown.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "audio-common/text_convert.h"
#include "relay/processor.h"
#include "relay/service_loop.h"
#include "relay/service_status.h"
#include "relay/tests/support/service_harness.h"
#include "relay/tests/support/special_files.h"

namespace korvane::relay {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

json result(const json& reply) {
  return reply.contains("result") ? reply["result"] : json("(no result)");
}

}  // namespace

TEST(ServiceLoop, IdleIsOffUntilSwitchedOnAndThenStartsOneRunOnly) {
  ServiceHarness h;
  Options o;
  o.idle = true;
  ASSERT_TRUE(h.start(o));
  EXPECT_EQ(h.waitForState("off"), "off");
  EXPECT_EQ(result(h.call("restartAudio")), true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.engine.callCount(), 0u);
  EXPECT_FALSE(result(h.call("status"))["active"].get<bool>());

  // Switching on from "off" raises the restart flag too; the run it starts must not take that
  // request as its own restart.
  EXPECT_EQ(result(h.call("setConfig", {{"active", true}, {"output", "Phones"}})), true);
  EXPECT_EQ(h.waitForState("running"), "running");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.engine.callCount(), 1u);
  EXPECT_EQ(h.engine.calls()[0].options.output, "Phones");

  // Off again while running: the run ends and the state reads "off".
  EXPECT_EQ(result(h.call("setConfig", {{"active", false}})), true);
  EXPECT_EQ(h.waitForState("off"), "off");
}

TEST(ServiceLoop, MissingDevicesWaitAndRetryOnRestartOrDeviceChange) {
  ServiceHarness h;
  h.engine.script({Script::Missing, Script::Missing, Script::Missing});
  ASSERT_TRUE(h.start(Options{}));
  EXPECT_EQ(h.waitForState("waiting"), "waiting");
  json st = result(h.call("status"));
  EXPECT_EQ(st["message"], "no active render device matches \"Phones\"");
  // A restart request ends the wait at once.
  h.call("restartAudio");
  EXPECT_TRUE(h.engine.waitForCalls(2, 1000ms));
  // So does a device change.
  ASSERT_EQ(h.waitForState("waiting"), "waiting");
  devicesChanged.exchange(true);
  EXPECT_TRUE(h.engine.waitForCalls(3, 1000ms));
  // Without either, the loop tries again after its pause, and then plays.
  EXPECT_TRUE(h.engine.waitForCalls(4, 4000ms));
  EXPECT_EQ(h.waitForState("running"), "running");
  EXPECT_EQ(result(h.call("status"))["message"], "");
}

TEST(ServiceLoop, FatalErrorWaitsForARestartRequest) {
  ServiceHarness h;
  h.engine.script({Script::Fatal});
  ASSERT_TRUE(h.start(Options{}));
  EXPECT_EQ(h.waitForState("error"), "error");
  std::this_thread::sleep_for(2500ms);  // longer than the pause after missing devices
  EXPECT_EQ(h.engine.callCount(), 1u);
  EXPECT_EQ(
      result(h.call("status"))["message"],
      "output is the virtual cable's input; choose your headphones as the output (Setup, or --output)");
  h.call("restartAudio");
  EXPECT_EQ(h.waitForState("running"), "running");
  EXPECT_EQ(h.engine.callCount(), 2u);
}

TEST(ServiceLoop, LostDeviceRestartsAtOnceAndDropoutsSwitchToSafeMode) {
  ServiceHarness h;
  h.engine.script({Script::Lost, Script::Dropouts});
  ASSERT_TRUE(h.start(Options{}));
  ASSERT_TRUE(h.engine.waitForCalls(3));
  auto calls = h.engine.calls();
  EXPECT_FALSE(calls[0].safe);
  EXPECT_FALSE(calls[1].safe);
  EXPECT_TRUE(calls[2].safe);
  EXPECT_EQ(h.waitForState("running"), "running");
  EXPECT_TRUE(result(h.call("status"))["safe"].get<bool>());
  // Every run works from the service's copy: quiet, no time limit.
  EXPECT_TRUE(calls[0].options.quiet);
  EXPECT_EQ(calls[0].options.seconds, 0.0);
}

TEST(ServiceLoop, ShutdownAnswersThenEndsTheRunAndTheService) {
  ServiceHarness h;
  Options o;
  o.gainDb = -6;
  o.upmix = 2;
  o.bypass = true;
  ASSERT_TRUE(h.start(o));
  EXPECT_EQ(h.waitForState("running"), "running");
  json live = result(h.call("status"))["live"];
  EXPECT_EQ(live["gainDb"], -6.0);
  EXPECT_EQ(live["upmix"], "immersive");
  EXPECT_EQ(live["bypass"], true);
  json reply = h.call("shutdown");
  EXPECT_EQ(reply["result"], true);
  EXPECT_EQ(h.join(), 0);
  // The loop left the state as the run left it.
  EXPECT_FALSE(std::filesystem::exists(h.socketPath()));
}

TEST(ServiceLoop, EqFileIsReadOnceAndNotReadAgainByTheRuns) {
  ServiceHarness h;
  auto file = h.dir.path() / "eq.txt";
  std::ofstream(file)
      << "Preamp: -3 dB\nFilter 1: ON PK Fc 100 Hz Gain 2 dB Q 1\nFilter 2: ON HS Fc 8000 Hz Gain -1 dB Q 0.7\n";
  Options o;
  o.eq = file.string();
  ASSERT_TRUE(h.start(o));
  EXPECT_EQ(h.waitForState("running"), "running");
  std::filesystem::remove(file);
  EXPECT_EQ(result(h.call("status"))["eqBands"], 2);
  h.call("restartAudio");
  ASSERT_TRUE(h.engine.waitForCalls(2));
  for (const EngineCall& c : h.engine.calls()) EXPECT_EQ(c.options.eq, "");
  // A flat EQ set over the pipe stays flat for later runs.
  EXPECT_EQ(result(h.call("setEq", {{"flat", true}})), true);
  h.call("restartAudio");
  ASSERT_TRUE(h.engine.waitForCalls(3));
  EXPECT_EQ(result(h.call("status"))["eqBands"], 0);
}

TEST(ServiceLoop, BadEqFileIsReportedOnce) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    const char* message;  // after the path
  } cases[] = {
      {"missing.txt", nullptr, nullptr},
      // A path that is not valid UTF-8 is shown with a replacement character.
      {"missing-\xff.txt", nullptr, nullptr},
      {"bad.txt", "Filter 1: ON PK Fc 100 Hz Gain x dB\n", ": bad number on line 1"},
  };
  for (const Case& c : cases) {
    ServiceHarness h;
    auto file = h.dir.path() / c.name;
    if (c.content) std::ofstream(file) << c.content;
    Options o;
    o.idle = true;
    o.eq = file.string();
    ASSERT_TRUE(h.start(o)) << c.name;
    json st = result(h.call("status"));
    std::string shown = platform::toValidUtf8(file.string());
    std::string want = c.message ? shown + c.message : "cannot open " + shown;
    EXPECT_EQ(st["message"], want);
    EXPECT_EQ(st["eqBands"], 0);
    EXPECT_EQ(result(h.call("shutdown")), true);
    EXPECT_EQ(h.join(), 0);
  }
}

// The reason why the --eq file is not in force stays the status message after audio starts (a
// run that starts clears only the errors before it), until an EQ is set over the pipe.
TEST(ServiceLoop, EqFileErrorOutlastsTheStartOfAudio) {
  struct Case {
    const char* name;
    const char* content;  // null: a FIFO (which must not block the service)
    std::string message;  // "%" stands for the path
  } cases[] = {
      {"gain.txt", "Filter 1: ON PK Fc 100 Hz Gain 9999 dB\n", "%: bad Gain on line 1"},
      {"fifo.txt", nullptr, "not a regular file: %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHarness h;
    const auto file = h.dir.path() / c.name;
    if (c.content)
      std::ofstream(file) << c.content;
    else
      ASSERT_TRUE(makeFifo(file));
    std::string want = c.message;
    want.replace(want.find('%'), 1, file.string());
    Options o;
    o.eq = file.string();
    const bool started = h.start(o);
    if (!c.content) releaseFifoReaders(file);  // a service still blocked on it would never end
    ASSERT_TRUE(started);
    ASSERT_EQ(h.waitForState("running"), "running");
    json st = result(h.call("status"));
    EXPECT_EQ(st["message"], want);
    EXPECT_EQ(st["eqBands"], 0);
    // A later run keeps it too.
    h.call("restartAudio");
    ASSERT_TRUE(h.engine.waitForCalls(2));
    ASSERT_EQ(h.waitForState("running"), "running");
    EXPECT_EQ(result(h.call("status"))["message"], want);
    // An EQ set over the pipe is the one in force now: the file's error is gone, for later runs
    // as well.
    EXPECT_EQ(result(h.call("setEq", {{"text", "Preamp: -2 dB\n"}})), true);
    EXPECT_EQ(result(h.call("status"))["message"], "");
    h.call("restartAudio");
    ASSERT_TRUE(h.engine.waitForCalls(3));
    ASSERT_EQ(h.waitForState("running"), "running");
    EXPECT_EQ(result(h.call("status"))["message"], "");
  }
}

TEST(ServiceLoop, NoDeviceEnumeratorEndsWithOneAndStopsServing) {
  ServiceHarness h;
  h.failEnumerator(true);
  testing::internal::CaptureStderr();
  int code = runServiceWith(Options{}, [](IMMDeviceEnumerator*, const Options&, bool,
                                          std::chrono::steady_clock::time_point) { return 0; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "error: MMDeviceEnumerator failed (hr=0x8007000E)\n");
  EXPECT_FALSE(std::filesystem::exists(h.socketPath()));
  EXPECT_EQ(activeServiceStatus.load(), nullptr);
}

TEST(ServiceLoop, NoSoundServerWaitsWithItsReasonAndStartsOnceOneAnswers) {
  ServiceHarness h;
  h.soundServerDown(true);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(h.start(Options{}));
  const std::string refused = "cannot connect to the sound server: Connection refused";
  EXPECT_EQ(h.waitForState("waiting"), "waiting");
  EXPECT_EQ(result(h.call("status"))["message"], refused);
  // Asked again every 2 s (at once on a restart request), reported once.
  EXPECT_EQ(result(h.call("restartAudio")), true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.engine.callCount(), 0u);

  // The server answers: the next check starts a run; the run clears the message.
  h.soundServerDown(false);
  h.call("restartAudio");
  ASSERT_TRUE(h.engine.waitForCalls(1));
  ASSERT_EQ(h.waitForState("running"), "running");
  EXPECT_EQ(result(h.call("status"))["message"], "");

  // It goes away while audio plays: the run ends (its device is lost) and the service waits
  // with the reason again, starting no run until the server is back.
  h.soundServerDown(true);
  h.call("restartAudio");
  EXPECT_EQ(h.waitForState("waiting"), "waiting");
  EXPECT_EQ(result(h.call("status"))["message"], refused);
  EXPECT_EQ(h.engine.callCount(), 1u);
  h.soundServerDown(false);
  h.call("restartAudio");
  ASSERT_TRUE(h.engine.waitForCalls(2));
  EXPECT_EQ(h.call("shutdown")["result"], true);
  EXPECT_EQ(h.join(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "error: " + refused + "\nerror: " + refused + "\n");
}

}  // namespace korvane::relay
