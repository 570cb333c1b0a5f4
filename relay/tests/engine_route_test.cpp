// The engine run's choice of source and output, its guards and the capture set-up fallbacks, on
// simulated worlds. Rows that get as far as streaming start with the stop flag already set, so the
// run opens everything, prints its report, starts and joins its threads at once and returns 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/service_status.h"
#include "relay/tests/support/sim_engine.h"

namespace korvane::relay {

namespace {

using nlohmann::json;

json device(const std::string& id, const std::string& flow, const std::string& name,
            json extra = json::object()) {
  json d = {{"id", id},
            {"flow", flow},
            {"name", name},
            {"format", {{"rate", 48000}, {"channels", 2}, {"sample", "float32"}}},
            {"period", {{"default", 10}, {"minimum", 3}}}};
  // The extras go in last and replace a whole top-level key: an extra "format" would have to
  // repeat the rate and channels it wants to keep.
  d.update(extra);
  return d;
}

const std::string kCableName = "CABLE Output (VB-Audio Virtual Cable)";

// Microphone, speakers (the default output), headphones (exclusive-capable), the cable's input;
// with or without the cable's output.
json world(bool cable, bool defaultOutput = true, json speakerExtra = json::object(),
           json cableExtra = json::object()) {
  json devices = json::array();
  devices.push_back(device("mic", "capture", "Microphone (USB Audio)"));
  // The cable's place in this list shifts the devices after it: the speakers are at index 2 and
  // the headphones at 3 with the cable, one less without. A test below reaches the headphones by
  // index.
  if (cable) devices.push_back(device("cable", "capture", kCableName, cableExtra));
  json speakers = {{"exclusive", {"float32"}}};
  if (defaultOutput) speakers["default"] = true;
  // Merged after the defaults above, so a test can add faults to the speakers or override their
  // exclusive formats.
  speakers.update(speakerExtra);
  devices.push_back(device("spk", "render", "Speakers (Realtek Audio)", speakers));
  devices.push_back(device("hp", "render", "Headphones (USB Audio)", {{"exclusive", {"float32"}}}));
  devices.push_back(device("cablein", "render", "CABLE Input (VB-Audio Virtual Cable)"));
  return {{"devices", devices}};
}

struct Route {
  const char* what;
  json world;
  Options options;
  bool safe;
  // In the table below, 0 is a run that opened its devices, 1 a choice of devices that is refused,
  // and 2 a device that could not be found or told apart.
  int code;
  std::vector<std::string> out;  // texts standard output must hold
  std::string err;               // standard error, exactly
  json stats;                    // keys the statistics must hold (when the run streamed)
};

Options opts(std::string capture, std::string loopback, std::string output, bool shared = false) {
  Options o;
  o.capture = std::move(capture);
  o.loopback = std::move(loopback);
  o.output = std::move(output);
  o.shared = shared;
  o.hrir = "synthetic";
  return o;
}

const std::string kLoopbackWithoutOutput =
    "error: in loopback mode pass --output with a different device than the one being captured\n"
    "       (playing back into the captured device would feed back). Use --list to see devices.\n";
// Expected in two places, in the printed report and as the statistics' modeNote, so the two must
// carry the same words.
const std::string kDefaultNote =
    "Shared mode: Speakers (Realtek Audio) is the system default output, and exclusive mode would block sound "
    "from every other app.";

TEST(EngineRoute, SourceAndOutputChoice) {
  // With no source named, the virtual cable wins if present, otherwise the default output is
  // captured by loopback. The output is opened exclusively unless it is the system default, shared
  // mode was asked for or safe mode is on; only the first of these leaves a modeNote. Names match
  // by part and within one direction: "CABLE" finds the cable's output among the capture devices
  // although a render device has it too, and " Audio)" fits both the Realtek speakers and the USB
  // headphones, but not "CABLE Input (VB-Audio Virtual Cable)".
  const Route routes[] = {
      {"the virtual cable, played on the default output in shared mode",
       world(true),
       opts("", "", ""),
       false,
       0,
       {"virtual cable found: capturing \"" + kCableName + "\"\n",
        "Output : " + kDefaultNote + "\n",
        "\nSource : " + kCableName +
            "\n         48000 Hz, 2 ch (float32, mask 0x3), event-driven capture",
        "         channel map: 0->FL 1->FR\nOutput : Speakers (Realtek Audio)\n         shared mode, 48000 Hz"},
       "",
       {{"source", kCableName},
        {"output", "Speakers (Realtek Audio)"},
        {"loopback", false},
        {"exclusive", false},
        {"safe", false},
        {"sampleRate", 48000},
        {"inputChannels", 2},
        {"modeNote", kDefaultNote}}},
      {"no cable and no output: loopback of the default output needs --output",
       world(false),
       opts("", "", ""),
       false,
       1,
       {"virtual cable not found: falling back to loopback of the default output \"Speakers (Realtek Audio)\"\n"},
       kLoopbackWithoutOutput,
       {}},
      {"no cable: loopback of the default output onto the headphones, exclusive",
       world(false),
       opts("", "", "headphones"),
       false,
       0,
       {"Source : Speakers (Realtek Audio)  [loopback]\n", "EXCLUSIVE mode, 48000 Hz"},
       "",
       {{"source", "Speakers (Realtek Audio)"},
        {"output", "Headphones (USB Audio)"},
        {"loopback", true},
        {"exclusive", true},
        {"modeNote", ""}}},
      {"a named capture device",
       world(true),
       opts("microphone", "", "Headphones (USB Audio)"),
       false,
       0,
       {"Source : Microphone (USB Audio)\n"},
       "",
       {{"source", "Microphone (USB Audio)"}, {"loopback", false}, {"exclusive", true}}},
      {"a named loopback",
       world(true),
       opts("", "speakers", "headphones", true),
       false,
       0,
       {"Source : Speakers (Realtek Audio)  [loopback]\n", "shared mode, 48000 Hz"},
       "",
       {{"source", "Speakers (Realtek Audio)"},
        {"loopback", true},
        {"exclusive", false},
        {"modeNote", ""}}},
      {"loopback of \"default\"",
       world(true),
       opts("", "default", "headphones"),
       false,
       0,
       {"Source : Speakers (Realtek Audio)  [loopback]\n"},
       "",
       {{"source", "Speakers (Realtek Audio)"}, {"loopback", true}}},
      {"loopback of \"default\" without a default output",
       world(true, false),
       opts("", "default", "headphones"),
       false,
       2,
       {},
       "error: no default output device\n",
       {}},
      {"loopback of the output itself",
       world(true),
       opts("", "Speakers", "Speakers"),
       false,
       1,
       {},
       "error: output \"Speakers (Realtek Audio)\" is the loopback source; that would feed back\n",
       {}},
      {"the cable's input as the output",
       world(true),
       opts("CABLE Output", "", "CABLE Input"),
       false,
       1,
       {},
       "error: output is the virtual cable's input; choose your headphones as the output (Setup, or --output)\n",
       {}},
      {"a capture name that matches nothing",
       world(true),
       opts("Line In", "", "headphones"),
       false,
       2,
       {},
       "error: no active capture device matches \"Line In\"\n",
       {}},
      {"an output name that matches two devices",
       world(true),
       opts("", "", " Audio)"),
       false,
       2,
       {},
       "error: \" Audio)\" matches several devices; be more specific\n",
       {}},
      {"Audio Safe Mode: shared output and a 10 ms margin",
       world(true),
       opts("", "", "headphones"),
       true,
       0,
       {"shared mode, 48000 Hz", "FIFO min-fill target 10.00 ms",
        "AUDIO SAFE MODE: shared output, 10.0 ms safety margin\n"},
       "",
       {{"exclusive", false}, {"safe", true}, {"modeNote", ""}}},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.what);
    // A fresh engine and world per row, so no row inherits devices or status from another.
    SimEngine sim(r.world);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const SimRun run = sim.run(r.options, r.safe, true);
    EXPECT_EQ(run.code, r.code);
    for (const std::string& text : r.out)
      EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    // Compared whole, unlike standard output, where each text only has to occur somewhere. An
    // extra warning on a successful run would therefore fail the row.
    EXPECT_EQ(run.err, r.err);
    if (r.code == 0) {
      EXPECT_EQ(run.state, "running");
      // Only the listed keys are compared; the statistics may hold more.
      for (const auto& item : r.stats.items())
        EXPECT_EQ(run.stats[item.key()], item.value()) << item.key();
      // The run never streamed: its summary says so.
      EXPECT_NE(run.out.find(", 0 s\n  no latency samples"), std::string::npos) << run.out;
    } else if (!r.err.empty() && r.err.rfind("error: in loopback", 0) != 0) {
      // The stored message is the printed line without its "error: " prefix and line break. The
      // two-line loopback hint is left out of this check.
      EXPECT_EQ("error: " + run.message + "\n", r.err);  // stored for the service as well
    }
  }
}

TEST(EngineRoute, CaptureInitialisationFallbacks) {
  // The count limits the fault to the first Initialize call, so a second attempt gets through.
  // Without a count, as in the three below, it fails every time.
  const json refuseOnce = {
      {"faults", {{{"call", "Initialize"}, {"code", "E_FAIL"}, {"count", 1}}}}};
  const json refuseAlways = {{"faults", {{{"call", "Initialize"}, {"code", "E_FAIL"}}}}};
  const json accessDenied = {{"faults", {{{"call", "Initialize"}, {"code", "E_ACCESSDENIED"}}}}};
  const json inUse = {{"faults", {{{"call", "Initialize"}, {"code", "AUDCLNT_E_DEVICE_IN_USE"}}}}};
  struct Case {
    const char* what;
    json world;
    Options options;
    int code;
    std::string out;
    std::string err;
  };
  // The speakers' faults hit only the capture side, since the output is the headphones. Loopback
  // is tried event-driven and then polled, so one refusal still ends in a run and a lasting one in
  // code 2. Access denied gets code 1 and a hint about security software, while a busy device
  // stays a set-up failure with code 2.
  const Case cases[] = {
      {"event-driven loopback refused: polled capture", world(true, true, refuseOnce),
       opts("", "Speakers", "headphones"), 0,
       "Source : Speakers (Realtek Audio)  [loopback]\n         48000 Hz, 2 ch (float32, mask 0x3), polled capture",
       ""},
      {"polled loopback refused as well", world(true, true, refuseAlways),
       opts("", "Speakers", "headphones"), 2, "",
       "error: IAudioClient::Initialize(capture) failed (hr=0x80004005)\n"},
      {"capture refused by security software", world(true, true, json::object(), accessDenied),
       opts("CABLE", "", "headphones"), 1, "",
       "error: Windows refused audio capture (hr=0x80070005). Antivirus audio/microphone protection\n"
       "       (antivirus mic protection) blocks capture this way: allow ovx_relay there, then retry.\n"},
      {"capture device busy", world(true, true, json::object(), inUse),
       opts("CABLE", "", "headphones"), 2, "",
       "error: IAudioClient::Initialize(capture) failed (hr=0x8889000A)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimEngine sim(c.world);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const SimRun run = sim.run(c.options, false, true);
    EXPECT_EQ(run.code, c.code);
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.message, "");  // none of these texts is stored
  }
}

// A stream that cannot be started, or a set-up call that fails, ends the run as a set-up failure
// (2: wait, then retry), never as a run that reports itself running without sound.
TEST(EngineRoute, StartAndSetUpFailuresAreSetUpFailures) {
  // No count is given, so the named call fails for the whole run.
  const auto fails = [](const char* call) {
    return json{{"faults", {{{"call", call}, {"code", "E_FAIL"}}}}};
  };
  struct Case {
    const char* what;
    json world;
    std::string err;
  };
  const Case cases[] = {
      {"capture stream does not start", world(true, true, json::object(), fails("Start")),
       "error: IAudioClient::Start(capture) failed (hr=0x80004005)\n"},
      {"capture buffer size unreadable", world(true, true, json::object(), fails("GetBufferSize")),
       "error: IAudioClient::GetBufferSize(capture) failed (hr=0x80004005)\n"},
      {"capture event refused", world(true, true, json::object(), fails("SetEventHandle")),
       "error: IAudioClient::SetEventHandle(capture) failed (hr=0x80004005)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimEngine sim(c.world);
    ASSERT_TRUE(sim.ok()) << sim.error();
    // The faults sit on the cable alone and the output is the shared speakers, so each error must
    // name the capture stream.
    const SimRun run = sim.run(opts("CABLE", "", "Speakers", true), false, true);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, c.err);
  }
  // The render stream of the headphones does not start.
  json w = world(true);
  // Index 3 is the headphones, after microphone, cable and speakers. The world builder takes no
  // extras for them, so the fault is added here; a change in its device order would move the fault
  // to another device.
  w["devices"][3]["faults"] = {{{"call", "Start"}, {"code", "AUDCLNT_E_DEVICE_IN_USE"}}};
  SimEngine sim(w);
  ASSERT_TRUE(sim.ok()) << sim.error();
  const SimRun run = sim.run(opts("CABLE", "", "Headphones"), false, true);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "error: IAudioClient::Start(render) failed (hr=0x8889000A)\n");
}

// In the service the EQ comes from the text the status holds, not from a file of the run's
// options: the route report names that EQ, and a start-up EQ file's error outlasts the start.
TEST(EngineRoute, ServiceReportNamesTheEqInForce) {
  // The two filter lines give the "2 bands" of the report, and the preamp of -3 is printed with
  // six decimals.
  const std::string text =
      "Preamp: -3 dB\nFilter 1: ON PK Fc 100 Hz Gain 2 dB Q 1\n"
      "Filter 2: ON HS Fc 8000 Hz Gain -1 dB\n";
  // The text decides whether there is an EQ, and the name only how the report calls it: text
  // without a name is reported as coming from setEq.
  const struct {
    const char* what;
    std::string eqText, eqName, eqError;
    std::string line;  // the route report's EQ line
  } cases[] = {
      {"start-up file", text, "/home/u/eq.txt", "",
       "DSP    : EQ: /home/u/eq.txt (2 bands, preamp -3.000000 dB)\n"},
      {"text from the app", text, "", "",
       "DSP    : EQ: ParametricEQ text from setEq (2 bands, preamp -3.000000 dB)\n"},
      {"no EQ", "", "", "", "DSP    : EQ: none\n"},
      {"bad start-up file", "", "", "/x/eq.txt: bad Gain on line 1", "DSP    : EQ: none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimEngine sim(world(true));
    ASSERT_TRUE(sim.ok());
    // The callback fills in the status that the run works with, standing for what the service
    // would have stored before the start.
    const SimRun run = sim.run(opts("", "", "headphones"), false, true, [&](ServiceStatus& status) {
      status.eqText = c.eqText;
      status.eqName = c.eqName;
      status.eqError = c.eqError;
      // A leftover from before the run. The start must replace it with the EQ file's error, or
      // clear it when there is none, which the last check of this loop tests.
      status.message = "an earlier error";
    });
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.state, "running");
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    // Searches from one character past the first "EQ: ", so a row that expects "EQ: none" does not
    // trip over its own line. A second report that denies the EQ in force would be found.
    EXPECT_EQ(run.out.find("EQ: none", run.out.find("EQ: ") + 1), std::string::npos);
    EXPECT_EQ(run.message, c.eqError);
  }
}

// Everything a run opened is released again on every way out.
TEST(EngineRoute, NothingIsLeftOpen) {
  // One run on the default output in shared mode, one refused because it would feed back, and one
  // on the headphones in exclusive mode.
  for (const Options& o :
       {opts("", "", ""), opts("", "Speakers", "Speakers"), opts("CABLE", "", "headphones")}) {
    SimEngine sim(world(true));
    ASSERT_TRUE(sim.ok());
    // Counted after the engine is built, so objects the simulation itself holds are on both sides
    // of the comparison.
    const long before = sim.backend().liveObjects();
    sim.run(o, false, true);
    // Equality catches both directions: a higher count is an object not released, a lower one an
    // object released that the run did not open.
    EXPECT_EQ(sim.backend().liveObjects(), before);
  }
}

}  // namespace

}  // namespace korvane::relay
