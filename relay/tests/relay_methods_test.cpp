// The relay's methods over its socket, against a service whose engine runs are scripted: params,
// clamps, partial effects, answers and error codes and texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "relay/json_rpc.h"
#include "relay/processor.h"
#include "relay/relay_methods.h"
#include "relay/service_status.h"
#include "relay/tests/support/service_harness.h"
#include "relay/tests/support/special_files.h"

namespace korvane::relay {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Every test gets its own service with one engine run already streaming, so call counts start at
// 1. The live control block and testSignalMode are reached outside the harness and shared with the
// service under test, which is why SetUp puts parts of them back by hand before the start.
class RelayMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LiveControl& live = liveControl();
    live.mute.exchange(false);
    offerEq(live, nullptr);
    offerRenderer(live, nullptr);
    testSignalMode.exchange(0);
    Options o;
    o.output = "Phones";
    ASSERT_TRUE(h.start(o));
    // Waiting for the first run here fixes the baseline: the later checks for exactly one run
    // would race with the start-up otherwise.
    ASSERT_EQ(h.waitForState("running"), "running");
  }
  // The contains check is needed because operator[] on a const json must not be given an absent
  // key. The marker string equals no expected value, so an error reply shows up as a failed
  // comparison.
  json result(const json& reply) {
    return reply.contains("result") ? reply["result"] : json("(no result)");
  }
  // Each call is a real request and also resets the meters, so a test that wants both peaks of one
  // reading has to keep the reply.
  json status() { return result(h.call("status")); }
  // Waits for the number of engine runs to settle a little, then answers it.
  std::size_t runsAfterAWhile() {
    // The absence of a restart cannot be awaited, only given time to show itself. A restart that
    // came later than this would go unnoticed, so shortening the sleep weakens every check that
    // nothing restarted.
    std::this_thread::sleep_for(150ms);
    return h.engine.callCount();
  }

  ServiceHarness h;
};

// Compared as a whole object, so an extra member in the error fails the test just as a changed
// text does.
json error(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

}  // namespace

TEST_F(RelayMethodsTest, StatusAtRestAndExactBytes) {
  // A raw client, because h.call hands back parsed JSON, in which key order and number formatting
  // can no longer be seen.
  RpcClient raw(h.socketPath());
  ASSERT_TRUE(raw.send("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"status\",\"params\":{}}\n"));
  std::string line = *raw.readLine();
  // The keys come in alphabetical order because nlohmann::json keeps objects sorted. SetUp chose
  // only the output, so the other config values are those of untouched options.
  EXPECT_EQ(
      line,
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"active\":true,"
      "\"config\":{\"block\":32,\"capture\":\"\",\"hrir\":\"\",\"loopback\":\"\",\"output\":\"Phones\","
      "\"raw\":false,\"shared\":false,\"targetMs\":2.5},\"eqBands\":0,"
      "\"live\":{\"balanceDb\":0.0,\"boostDb\":0.0,\"bypass\":false,\"gainDb\":0.0,\"mute\":false,\"upmix\":\"off\"},"
      "\"message\":\"\",\"meters\":{\"outPeakLDb\":-180.0,\"outPeakRDb\":-180.0},\"safe\":false,"
      "\"state\":\"running\",\"stats\":{\"exclusive\":false,\"inputChannels\":2,\"loopback\":false,"
      "\"modeNote\":\"\",\"output\":\"Phones\",\"raw\":false,\"safe\":false,\"sampleRate\":48000,"
      "\"source\":\"CABLE Output\"}}}");
  // The meters report the peaks since the previous status, then start again from silence.
  liveControl().peakL.store(0.5f);
  liveControl().peakR.store(1.0f);
  // One reply serves both channels, since a second status would already read silence. In numbers,
  // 20 x log10(0.5) is -6.0206 and 20 x log10(1.0) is 0.
  json meters = status()["meters"];
  EXPECT_NEAR(meters["outPeakLDb"].get<double>(), -6.0206, 1e-3);
  EXPECT_EQ(meters["outPeakRDb"], 0.0);
  EXPECT_EQ(status()["meters"], json({{"outPeakLDb", -180.0}, {"outPeakRDb", -180.0}}));
  // Simple methods and their exact replies.
  ASSERT_TRUE(raw.send("{\"id\":\"r\",\"method\":\"restartAudio\"}\n{\"method\":\"Status\"}\n"));
  // Both requests went out in one write and without a jsonrpc member. They are still split at the
  // newline and answered in order, and a string id comes back as a string.
  EXPECT_EQ(*raw.readLine(), "{\"id\":\"r\",\"jsonrpc\":\"2.0\",\"result\":true}");
  // Method names are case-sensitive, and a request without an id is answered with a null id
  // instead of being treated as a notification.
  EXPECT_EQ(
      *raw.readLine(),
      "{\"error\":{\"code\":-32601,\"message\":\"unknown method Status\"},\"id\":null,\"jsonrpc\":\"2.0\"}");
  // 17 lies inside the range, so it is the evenness rule alone that refuses it.
  ASSERT_TRUE(raw.send("{\"id\":4,\"method\":\"setConfig\",\"params\":{\"block\":17}}\n"));
  EXPECT_EQ(
      *raw.readLine(),
      "{\"error\":{\"code\":-32602,\"message\":\"block must be even, 16..4096\"},\"id\":4,\"jsonrpc\":\"2.0\"}");
}

// The cases run against one service and their values pile up, so each reads back only its own key.
// The second half sends one acceptable key with one bad key to show that a refused request is not
// rolled back.
TEST_F(RelayMethodsTest, SetLiveClampsEachKeyAndStopsAtABadOne) {
  // 1e300 does not fit a float, so the limit has to apply before any narrowing. A JSON true counts
  // as the number 1. The values expected back are exact in binary, which lets the comparison be
  // exact too.
  struct Case {
    json params;
    const char* key;
    json stored;
  } cases[] = {
      {{{"gainDb", 20}}, "gainDb", 12.0},
      {{{"gainDb", 800}}, "gainDb", 12.0},
      {{{"boostDb", 1e300}}, "boostDb", 12.0},
      {{{"gainDb", -100}}, "gainDb", -60.0},
      {{{"gainDb", -3.5}}, "gainDb", -3.5},
      {{{"boostDb", -1}}, "boostDb", 0.0},
      {{{"boostDb", 20}}, "boostDb", 12.0},
      {{{"boostDb", true}}, "boostDb", 1.0},
      {{{"balanceDb", 30}}, "balanceDb", 12.0},
      {{{"balanceDb", -30}}, "balanceDb", -12.0},
      {{{"bypass", true}}, "bypass", true},
      {{{"mute", true}}, "mute", true},
      {{{"upmix", "front"}}, "upmix", "front"},
      {{{"upmix", "competitive"}}, "upmix", "competitive"},
      {{{"upmix", "off"}}, "upmix", "off"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result(h.call("setLive", c.params)), true) << c.params;
    EXPECT_EQ(status()["live"][c.key], c.stored) << c.params;
  }
  // A refused key leaves the keys before it in force and its own value unchanged.
  h.call("setLive", {{"upmix", "wide"}});
  // The mode was set to wide just before, so that an unchanged value can be told from the default
  // off. "Wide" differs only in case and is refused.
  json reply = h.call("setLive", {{"gainDb", -9}, {"upmix", "Wide"}});
  EXPECT_EQ(reply["error"],
            error(kInvalidParams, "upmix must be off, wide, front, immersive or competitive"));
  EXPECT_FALSE(reply.contains("result"));
  EXPECT_EQ(status()["live"]["gainDb"], -9.0);
  EXPECT_EQ(status()["live"]["upmix"], "wide");
  // Wrong JSON types, null included.
  reply = h.call("setLive", {{"balanceDb", 3}, {"mute", nullptr}});
  // The tail of this text is the JSON library's own exception message, so a library release that
  // words it differently breaks this check.
  EXPECT_EQ(reply["error"],
            error(kInvalidParams,
                  "bad params: [json.exception.type_error.302] type must be boolean, but is null"));
  EXPECT_EQ(status()["live"]["balanceDb"], 3.0);
  reply = h.call("setLive", {{"gainDb", "loud"}});
  EXPECT_EQ(
      reply["error"],
      error(kInvalidParams,
            "bad params: [json.exception.type_error.302] type must be number, but is string"));
  reply = h.call("setLive", json::array({1}));
  EXPECT_EQ(reply["error"]["code"], kInvalidParams);
  // Nothing here asked for a restart.
  EXPECT_EQ(runsAfterAWhile(), 1u);
  // The values stay for later runs: they are in the live control block, not in a run.
  EXPECT_EQ(liveControl().gainDb.load(), -9.0);
}

// The variable runs holds the number of engine runs expected so far. It goes up by one for each
// restart the test provokes and is compared unchanged after each request that must not cause one.
TEST_F(RelayMethodsTest, SetConfigStoresClampsAndRestarts) {
  // targetMs is clamped to 1..50, whereas block is refused outside its range. A fraction is cut
  // off before the evenness check: 18.5 becomes 18 and passes.
  struct Case {
    json params;
    const char* key;
    json stored;
  } cases[] = {
      {{{"targetMs", 0.2}}, "targetMs", 1.0},
      {{{"targetMs", 80}}, "targetMs", 50.0},
      {{{"targetMs", 7.5}}, "targetMs", 7.5},
      {{{"block", 16}}, "block", 16},
      {{{"block", 4096}}, "block", 4096},
      {{{"block", 18.5}}, "block", 18},
      {{{"shared", true}}, "shared", true},
      {{{"raw", true}}, "raw", true},
      {{{"capture", "Line In"}}, "capture", "Line In"},
      {{{"loopback", "Speakers"}}, "loopback", "Speakers"},
  };
  std::size_t runs = h.engine.callCount();
  for (const Case& c : cases) {
    EXPECT_EQ(result(h.call("setConfig", c.params)), true) << c.params;
    // Read straight after the reply, without waiting for the restart: the new value must already
    // be stored when the request is answered.
    EXPECT_EQ(status()["config"][c.key], c.stored) << c.params;
    // Each accepted change restarts the engine with the new configuration.
    ASSERT_TRUE(h.engine.waitForCalls(++runs)) << c.params;
    // The next change should meet a streaming engine and not one still starting, which keeps the
    // count at one run per case.
    EXPECT_EQ(h.waitForState("running"), "running");
  }
  // Changes add up over requests: the last run has the loopback of the last case and still the
  // block of 18 set four cases earlier.
  EXPECT_EQ(h.engine.calls().back().options.loopback, "Speakers");
  EXPECT_EQ(h.engine.calls().back().options.block, 18u);

  // The values fail for different reasons: 4098 is even but too large, 0 and -16 are even but too
  // small, 17 is only odd, and true reads as 1. 1e300 fits no integer type, so the range must be
  // checked before the conversion.
  for (json bad : {json(4098), json(15), json(17), json(0), json(-16), json(true), json(1e300)}) {
    json reply = h.call("setConfig", {{"block", bad}});
    EXPECT_EQ(reply["error"], error(kInvalidParams, "block must be even, 16..4096")) << bad;
  }
  EXPECT_EQ(status()["config"]["block"], 18);
  EXPECT_EQ(runsAfterAWhile(), runs);

  // Keys before a refused block stay stored, without a restart; a later restart uses them.
  json reply = h.call("setConfig", {{"capture", "USB Line"}, {"block", 17}});
  EXPECT_EQ(reply["error"]["code"], kInvalidParams);
  EXPECT_EQ(status()["config"]["capture"], "USB Line");
  EXPECT_EQ(runsAfterAWhile(), runs);
  h.call("restartAudio");
  ASSERT_TRUE(h.engine.waitForCalls(++runs));
  // This name came in with the refused request, and restartAudio alone brought it into force.
  EXPECT_EQ(h.engine.calls().back().options.capture, "USB Line");

  // A wrong type stops at its key: what came before stays, no restart.
  ASSERT_EQ(h.waitForState("running"), "running");
  // The number 1 is no boolean here, although a boolean is accepted where setLive wants a number.
  reply = h.call("setConfig", {{"output", "Other"}, {"shared", 1}});
  EXPECT_EQ(
      reply["error"],
      error(kInvalidParams,
            "bad params: [json.exception.type_error.302] type must be boolean, but is number"));
  EXPECT_EQ(status()["config"]["output"], "Other");
  EXPECT_EQ(runsAfterAWhile(), runs);
}

TEST_F(RelayMethodsTest, TestSignalAloneDoesNotRestart) {
  // An unknown name, here one with a capital, selects mode 0 and is still answered with true,
  // unlike an unknown upmix. It follows the left case, so the 0 shows that the earlier mode was
  // replaced and not kept.
  struct Case {
    json params;
    int mode;
    bool restarts;
  } cases[] = {
      {{{"testSignal", "pink"}}, 1, false},
      {{{"testSignal", "left"}}, 2, false},
      {{{"testSignal", "Pink"}}, 0, false},
      {{{"testSignal", "pink"}, {"safe", true}}, 1, true},
  };
  for (const Case& c : cases) {
    std::size_t runs = h.engine.callCount();
    EXPECT_EQ(result(h.call("setConfig", c.params)), true) << c.params;
    EXPECT_EQ(testSignalMode.load(), c.mode) << c.params;
    // The exact count also catches a request that restarts the engine twice.
    EXPECT_EQ(runsAfterAWhile(), c.restarts ? runs + 1 : runs) << c.params;
    ASSERT_EQ(h.waitForState("running"), "running");
  }
  EXPECT_TRUE(status()["safe"].get<bool>());
  EXPECT_TRUE(h.engine.calls().back().safe);
  // The mode outlives this test's harness. Should an ASSERT leave the test before this line, the
  // next SetUp clears it.
  testSignalMode.exchange(0);
}

TEST_F(RelayMethodsTest, LoneHrirSwapsTheRunningRendererWithoutARestart) {
  std::size_t runs = h.engine.callCount();
  EXPECT_EQ(result(h.call("setConfig", {{"hrir", "synthetic"}})), true);
  // SetUp offered a null renderer, so a non-null pointer here comes from this request.
  EXPECT_NE(liveControl().pendingRenderer.load(), nullptr);
  EXPECT_EQ(status()["config"]["hrir"], "synthetic");
  EXPECT_EQ(runsAfterAWhile(), runs);

  // A set that cannot be loaded: the loader's text; the running renderer stays, and so does its
  // name in the configuration (a later run starts with the set in force, not the refused one).
  json reply = h.call("setConfig", {{"hrir", (h.dir.path() / "no-such-set").string()}});
  // A set that fails to load is a server error and not a parameter error, since the request itself
  // was well formed.
  EXPECT_EQ(reply["error"]["code"], kServerError);
  EXPECT_FALSE(reply["error"]["message"].get<std::string>().empty());
  EXPECT_EQ(status()["config"]["hrir"], "synthetic");
  EXPECT_EQ(runsAfterAWhile(), runs);

  // A set whose file is a FIFO is refused at once, instead of holding the server (which answers
  // one request at a time) until someone writes to it.
  const std::filesystem::path fifoSet = h.dir.path() / "fifo-set";
  std::filesystem::create_directories(fifoSet);
  ASSERT_TRUE(makeFifo(fifoSet / "FL.wav"));
  reply = h.call("setConfig", {{"hrir", fifoSet.string()}});
  releaseFifoReaders(fifoSet / "FL.wav");  // a server still blocked on it would never shut down
  // The message names the file inside the set, not the folder that the request gave.
  EXPECT_EQ(reply["error"],
            error(kServerError, "not a regular file: " + (fifoSet / "FL.wav").string()));
  EXPECT_EQ(status()["state"], "running");
  EXPECT_EQ(status()["config"]["hrir"], "synthetic");
  h.call("restartAudio");
  ASSERT_TRUE(h.engine.waitForCalls(++runs));
  EXPECT_EQ(h.engine.calls().back().options.hrir, "synthetic");

  // hrir together with another key, or while no run streams, restarts instead.
  EXPECT_EQ(result(h.call("setConfig", {{"hrir", "synthetic"}, {"shared", false}})), true);
  // shared was false already, so it is the presence of a second key that causes the restart, not a
  // changed value.
  ASSERT_TRUE(h.engine.waitForCalls(++runs));
  // Each run takes one script entry: the first makes the restart below end in waiting, the second
  // is there for the run that the hrir request starts.
  h.engine.script({Script::Missing, Script::Missing});
  h.call("restartAudio");
  ASSERT_EQ(h.waitForState("waiting"), "waiting");
  runs = h.engine.callCount();
  EXPECT_EQ(result(h.call("setConfig", {{"hrir", "synthetic"}})), true);
  EXPECT_TRUE(h.engine.waitForCalls(runs + 1, 1000ms));
}

TEST_F(RelayMethodsTest, SetEqKeepsTheTextInForceUntilAGoodOneComes) {
  const std::string two =
      "Preamp: -2 dB\nFilter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1.4\nFilter 2: ON LSC Fc 105 Hz Gain 4 dB Q 0.7\n";
  EXPECT_EQ(result(h.call("setEq", {{"text", two}})), true);
  // Only the filters count as bands; the preamp line does not.
  EXPECT_EQ(status()["eqBands"], 2);
  EXPECT_NE(liveControl().pendingEq.load(), nullptr);

  json reply = h.call("setEq", {{"text", "Filter 1: ON PK Fc 100 Hz Gain x dB"}});
  EXPECT_EQ(reply["error"], error(kInvalidParams, "bad ParametricEQ text: bad number on line 1"));
  EXPECT_EQ(status()["eqBands"], 2);
  // Levels whose linear value a float cannot hold are refused like bad numbers.
  reply = h.call("setEq", {{"text", "Preamp: 1000 dB\n"}});
  // 1000 dB is a factor of 10^50, while a float ends near 3.4 x 10^38. The 9999 dB below exceeds
  // even a double.
  EXPECT_EQ(reply["error"], error(kInvalidParams, "bad ParametricEQ text: bad Preamp on line 1"));
  reply = h.call("setEq", {{"text", "Filter 1: ON PK Fc 100 Hz Gain 9999 dB"}});
  EXPECT_EQ(reply["error"], error(kInvalidParams, "bad ParametricEQ text: bad Gain on line 1"));
  EXPECT_EQ(status()["eqBands"], 2);

  // flat set to true wins over a text sent with it, and a request with neither key clears the
  // equalizer. The count goes from 2 to 0, back to 2 and to 0 again, so the first three cases each
  // show a change.
  struct Case {
    json params;
    int bands;
  } cases[] = {
      {{{"flat", true}, {"text", two}}, 0},
      {{{"text", two}, {"flat", false}}, 2},
      {json::object(), 0},
      {{{"text", ""}}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result(h.call("setEq", c.params)), true) << c.params;
    EXPECT_EQ(status()["eqBands"], c.bands) << c.params;
  }
  EXPECT_EQ(h.call("setEq", {{"flat", "yes"}})["error"]["code"], kInvalidParams);
  EXPECT_EQ(runsAfterAWhile(), 1u);
}

TEST_F(RelayMethodsTest, MeasureBeforeAnyOutputAndDeviceMethodsWithoutEnumerator) {
  json m = result(h.call("measure"));
  EXPECT_EQ(m["frames"], 0);
  EXPECT_EQ(m["rate"], 0);
  EXPECT_EQ(m["rmsL"], -200.0);
  // Eight bands, each at the same -200 floor that powerDb gives for no frames.
  EXPECT_EQ(m["bandsR"], json(std::vector<double>(8, -200.0)));

  h.failEnumerator(true);
  for (const char* method : {"checks", "startDiagnostic"}) {
    EXPECT_EQ(h.call(method)["error"], error(kServerError, "cannot enumerate devices")) << method;
  }
  h.failEnumerator(false);
  // The startDiagnostic refused above must not have left a recording marked as running.
  json d = result(h.call("diagnosticStatus"));
  EXPECT_EQ(d["running"], false);
}

// The value is 10 x log10(sum / count), so 100 over 1 gives 20. A mean of 1e-21 would be -210 and
// is raised to the floor of -200. A count of zero and a sum of zero give the floor as well, not a
// NaN or an infinity.
TEST(PowerDb, MeanPowerInDecibelsWithAFloor) {
  struct Case {
    double sum, count, want;
  } cases[] = {{1.0, 1.0, 0.0},
               {100.0, 1.0, 20.0},
               {0.5, 0.0, -200.0},
               {1e-21, 1.0, -200.0},
               {0.0, 10.0, -200.0}};
  for (const Case& c : cases)
    EXPECT_NEAR(powerDb(c.sum, c.count), c.want, 1e-9) << c.sum << "/" << c.count;
}

namespace {

// Methods that read the devices, on a simulated world: two outputs, no capture endpoint.
class DeviceMethodsTest : public ::testing::Test {
 protected:
  // The world is set up before any start, and the start is left to each test because they need
  // different options.
  void SetUp() override {
    json world = {{"devices",
                   {{{"id", "spk"},
                     {"flow", "render"},
                     {"name", "Speakers"},
                     {"default", true},
                     {"volume", 0.3}},
                    {{"id", "hp"},
                     {"flow", "render"},
                     {"name", "Headphones (USB)"},
                     {"volume", 0.5},
                     {"muted", true}}}}};
    ASSERT_TRUE(h.useSimWorld(world));
  }
  // Unlike the other fixture's helper, this one returns the whole reply on failure, so the error
  // text appears in the test output.
  json result(const json& reply) { return reply.contains("result") ? reply["result"] : reply; }
  ServiceHarness h;
};

}  // namespace

TEST_F(DeviceMethodsTest, ListAndVolumes) {
  Options o;
  o.idle = true;
  ASSERT_TRUE(h.start(o));
  RpcClient raw(h.socketPath());
  ASSERT_TRUE(raw.send(
      "{\"id\":1,\"method\":\"listDevices\"}\n{\"id\":2,\"method\":\"getVolume\",\"params\":{\"device\":\"\"}}\n"));
  EXPECT_EQ(
      *raw.readLine(),
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capture\":[],\"render\":[{\"default\":true,\"name\":\"Speakers\"},"
      "{\"default\":false,\"name\":\"Headphones (USB)\"}]}}");
  // No device named and none configured: the default output; the level is the stored single
  // precision value, widened.
  EXPECT_EQ(
      *raw.readLine(),
      "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"device\":\"Speakers\",\"level\":0.30000001192092896,\"muted\":false}}");

  // No device named: the configured output.
  h.call("setConfig", {{"output", "headphones"}});
  // A lower-case part of the name is enough to find the device.
  EXPECT_EQ(result(h.call("getVolume"))["device"], "Headphones (USB)");

  // The cases build on each other, beginning with headphones at 0.5 and muted. The fourth sends no
  // level and expects 1.0, although the case before left 0.0: a missing level means full volume,
  // not the current one. The last case turns to the other device.
  struct Case {
    json params;
    double level;
    bool muted;
  } cases[] = {
      {{{"level", 2}, {"unmute", false}}, 1.0, true},  // leaves the mute alone
      {{{"level", 0.25}}, 0.25, false},                // unmutes by default
      {{{"level", -1}, {"mute", true}}, 0.0, true},
      {{{"mute", false}, {"unmute", false}}, 1.0, false},  // mute decides when present
      {{{"device", "Speakers"}, {"level", 0.5}, {"mute", true}}, 0.5, true},
  };
  for (const Case& c : cases) {
    json v = result(h.call("setVolume", c.params));
    EXPECT_EQ(v["level"], c.level) << c.params;
    EXPECT_EQ(v["muted"], c.muted) << c.params;
  }
  // Speakers began unmuted, so a separate read shows that the mute reached the device and not just
  // the reply.
  EXPECT_EQ(result(h.call("getVolume", {{"device", "Speakers"}}))["muted"], true);

  // A name that matches nothing is an error; it does not fall back to the default output.
  EXPECT_EQ(
      h.call("getVolume", {{"device", "Nope"}})["error"],
      json({{"code", kServerError}, {"message", "no active render device matches \"Nope\""}}));
  EXPECT_EQ(h.call("setVolume", {{"level", "max"}})["error"]["code"], kInvalidParams);
}

TEST_F(DeviceMethodsTest, ChecksAndDiagnosticsFollowTheServiceState) {
  // One failure only: the first run ends in waiting, and the restart further down finds the script
  // used up and streams.
  h.engine.script({Script::Missing});
  Options o;
  o.output = "Headphones";
  o.loopback = "Speakers";
  ASSERT_TRUE(h.start(o));
  ASSERT_EQ(h.waitForState("waiting"), "waiting");
  json report = result(h.call("checks"));
  EXPECT_TRUE(report.contains("devices") && report.contains("issues") &&
              report.contains("avCapture"))
      << report;
  // The name in this text comes from the scripted engine, not from the configured output, which is
  // Headphones.
  EXPECT_EQ(report["lastError"], "no active render device matches \"Phones\"");
  EXPECT_EQ(report["devices"].size(), 2u);

  json reply = h.call("startDiagnostic", {{"dir", (h.dir.path() / "rec").string()}});
  EXPECT_EQ(reply["error"],
            json({{"code", kServerError},
                  {"message", "audio is not running; start it before recording a diagnostic"}}));

  h.call("restartAudio");
  ASSERT_EQ(h.waitForState("running"), "running");
  // lastError is left out once a run streams, so its presence tells of a current failure, not a
  // past one.
  EXPECT_FALSE(result(h.call("checks")).contains("lastError"));
  const std::string folder = (h.dir.path() / "rec").string();
  EXPECT_EQ(result(h.call("startDiagnostic", {{"dir", folder}, {"seconds", 1}})),
            json({{"dir", folder}}));
  json d = result(h.call("diagnosticStatus"));
  EXPECT_EQ(d["running"], true);
  // The requested 1 second is raised to 5. That also keeps the recording going long enough for the
  // next request to be refused as a second one.
  EXPECT_EQ(d["seconds"], 5);
  EXPECT_EQ(h.call("startDiagnostic", {{"dir", folder}})["error"]["message"],
            "a diagnostic recording is already running");
}

}  // namespace korvane::relay
