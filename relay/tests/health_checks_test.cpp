/*
 * Runs the relay's health checks against simulated machines described in JSON. A test installs
 * such a world as the process-wide audio backend with useWorld(), then check() gets a device
 * enumerator through the ordinary COM call and hands it to runHealthChecks(), which fills a JSON
 * report of devices and issues. The world must be installed before the check, and TearDown() takes
 * it out again. The last two tests go below the report and ask for a single loudness value or
 * process name directly.
 */
#include "relay/health_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "audio-common/text_convert.h"
#include "platform/audio/audio_backend.h"
#include "platform/audio/sim_world.h"

namespace korvane::relay {

namespace {

using nlohmann::json;

// The inner quotes belong to the string, because fx() pastes it in as a JSON key.
const char* const kLoudness = "\"{fc52a749-4be9-4510-896e-966ba6525980},3\"";

// Builds the "fx" object of a device with one stored value; data is the value's bytes as hex text,
// in which spaces may group the digits.
std::string fx(const char* type, const char* data) {
  return std::string("{") + kLoudness + ": {\"type\": \"" + type + "\", \"data\": \"" + data +
         "\"}}";
}

// A world whose three outputs show the three ways effects can be set, and a security program
// whose executable name is written in capitals.
std::string routeWorld() {
  // The raw strings need the delimiter j: the name "Speakers (USB Headphones)" holds a closing
  // bracket followed by a quote, which would end a plain raw string. A sysFx of 0 means that
  // effects are on, so only Desk Speakers has them off, while its stored loudness value is still
  // set.
  return std::string(R"j({"devices": [
      {"id": "{0.0.0.00000000}.{11111111-0000-0000-0000-000000000001}", "flow": "render",
       "name": "Speakers (USB Headphones)", "default": true, "sysFx": 0, "fx": )j") +
         fx("REG_DWORD", "01000000") + R"j(},
      {"id": "{0.0.0.00000000}.{11111111-0000-0000-0000-000000000002}", "flow": "render",
       "name": "Headphones", "sysFx": 0},
      {"id": "{0.0.0.00000000}.{11111111-0000-0000-0000-000000000003}", "flow": "render",
       "name": "Desk Speakers", "sysFx": 1, "fx": )j" +
         fx("REG_BINARY", "0b00 0000 0000 0000 ffff 0000") + R"j(},
      {"id": "{0.0.1.00000000}.{11111111-0000-0000-0000-000000000004}", "flow": "capture", "name": "Line In"}
    ],
    "processes": [{"pid": 40, "image": "C:\\Program Files\\Kaspersky\\AVPUI.EXE"},
                  {"pid": 41, "image": "C:\\Games\\game.exe"}]})j";
}

class HealthChecks : public ::testing::Test {
 protected:
  // The backend is shared by the whole process, so a world left installed would reach the next
  // test.
  void TearDown() override { audio::setAudioBackend(nullptr); }

  void useWorld(const std::string& text) {
    std::string error;
    std::shared_ptr<audio::AudioBackend> backend =
        korvane::audio::openSimWorld(text, "world.json", error);
    ASSERT_TRUE(backend) << error;
    audio::setAudioBackend(backend);
  }

  json check(const std::string& source, bool loopback, const std::string& output) {
    IMMDeviceEnumerator* enumerator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator)),
              S_OK);
    if (enumerator == nullptr) return json();
    json report;
    runHealthChecks(report, enumerator, source, loopback, output);
    enumerator->Release();
    return report;
  }
};

// "id" or "id@device" for each issue, in order.
std::vector<std::string> issueList(const json& report) {
  std::vector<std::string> out;
  // report is const, so operator[] can't add a missing key: "issues" has to be present, even if as
  // an empty array.
  for (const json& i : report["issues"])
    out.push_back(i["id"].get<std::string>() +
                  (i.contains("device") ? "@" + i["device"].get<std::string>() : ""));
  return out;
}

TEST_F(HealthChecks, DeviceEntriesCarryOnlyWhatCouldBeRead) {
  useWorld(routeWorld());
  const json report = check("", true, "");
  // Headphones has no stored loudness value, so its entry lacks the loudnessEq key instead of
  // showing false. Line In is absent because it is a capture device.
  EXPECT_EQ(report["devices"], json::parse(R"j([
      {"name": "Speakers (USB Headphones)", "default": true, "enhancements": true, "loudnessEq": true},
      {"name": "Headphones", "default": false, "enhancements": true},
      {"name": "Desk Speakers", "default": false, "enhancements": false, "loudnessEq": true}])j"));
  EXPECT_EQ(report["avCapture"], true);
  EXPECT_FALSE(report.contains("lastError"));
}

TEST_F(HealthChecks, FindingsFollowTheRoute) {
  useWorld(routeWorld());
  struct Case {
    const char* what;
    std::string source;
    bool loopback;
    std::string output;
    std::vector<std::string> issues;
  };
  const std::string usb = "Speakers (USB Headphones)";
  // Findings come in this order: devices as the world lists them, then output-missing,
  // source-missing and av-capture. In the first case "Headphones" is part of two names, so both
  // devices are examined, but one name matches exactly and the output counts as found. "Speakers"
  // is also part of two names and equals neither, which makes the output missing. The USB device
  // has effects and loudness both on, and gets the loudness finding alone.
  const std::vector<Case> cases = {
      {"output contained in two names, one exact",
       "",
       true,
       "Headphones",
       {"loudness-eq@" + usb, "enhancements@Headphones", "av-capture"}},
      {"containment is case-sensitive, the lookup is not", "", true, "headphones", {"av-capture"}},
      {"ambiguous output: both examined and missing",
       "",
       true,
       "Speakers",
       {"loudness-eq@" + usb, "loudness-eq@Desk Speakers", "output-missing", "av-capture"}},
      {"capture source is never examined", "Mic", false, "", {"source-missing", "av-capture"}},
      {"capture source that exists", "Line", false, "", {"av-capture"}},
      {"loopback source by name", "Desk", true, "", {"loudness-eq@Desk Speakers", "av-capture"}},
      {"loopback of the default output",
       "default",
       true,
       "Desk Speakers",
       {"loudness-eq@" + usb, "loudness-eq@Desk Speakers", "av-capture"}},
      {"a capture device named default is looked up by name",
       "default",
       false,
       "",
       {"source-missing", "av-capture"}},
      {"loopback source that is not there",
       "Monitor",
       true,
       "Headphones",
       {"loudness-eq@" + usb, "enhancements@Headphones", "source-missing", "av-capture"}},
      {"missing output and source",
       "Gone",
       true,
       "Nothing",
       {"output-missing", "source-missing", "av-capture"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(issueList(check(c.source, c.loopback, c.output)), c.issues) << c.what;
}

TEST_F(HealthChecks, IssuesCarryTheirTextsAndFixes) {
  useWorld(routeWorld());
  const json report = check("Gone", true, "Headphones");
  // The arrows are written as JSON escapes, which json::parse turns into characters; the raw
  // string leaves them alone. Findings that concern no listed device have no "device" key, and
  // comparing the whole array would show one that appeared.
  const json expected = json::parse(R"j([
      {"id": "loudness-eq", "severity": "warn", "device": "Speakers (USB Headphones)",
       "text": "Windows Loudness Equalization is on for this device: it changes levels on top of Korvane (double processing).",
       "fix": "Sound settings \u2192 device \u2192 Properties \u2192 Enhancements: untick Loudness Equalization (or turn enhancements off)."},
      {"id": "enhancements", "severity": "info", "device": "Headphones",
       "text": "Windows audio enhancements are on for this device.",
       "fix": "Turn them off for the cleanest result (Sound settings \u2192 device \u2192 Audio enhancements: Off)."},
      {"id": "source-missing", "severity": "error",
       "text": "Source device \"Gone\" is not available.",
       "fix": "Reconnect it, or choose another source in Setup."},
      {"id": "av-capture", "severity": "info",
       "text": "Security software with microphone/audio-capture protection is running; it can silently block Korvane's capture.",
       "fix": "If the status stays 'Idle (no audio)' while a game plays, allow ovx_relay when your security software asks, or mark it as trusted."}
    ])j");
  EXPECT_EQ(report["issues"], expected);
  EXPECT_EQ(check("", true, "Nothing")["issues"][0],
            json({{"id", "output-missing"},
                  {"severity", "error"},
                  {"text", "Headphone output \"Nothing\" is not connected."},
                  {"fix", "Plug it in, or choose another output in Setup."}}));
}

TEST_F(HealthChecks, CleanAndEmptyWorlds) {
  // Nothing here may raise a finding: effects are off, the loudness value is stored but zero, and
  // the process avp-helper only shares its first letters with the security program in
  // routeWorld().
  useWorld(R"j({"devices": [
      {"flow": "render", "name": "Headphones", "default": true, "sysFx": 1, "fx": )j" +
           fx("REG_DWORD", "00000000") +
           R"j(},
      {"flow": "capture", "name": "Line In", "default": true}],
      "processes": [{"pid": 7, "image": "/usr/bin/avp-helper"}]})j");
  json report = check("default", true, "Headphones");
  EXPECT_EQ(report["issues"], json::array());
  EXPECT_EQ(report["avCapture"], false);
  EXPECT_EQ(
      report["devices"],
      json::parse(
          R"j([{"name": "Headphones", "default": true, "enhancements": false, "loudnessEq": false}])j"));

  // No render endpoint at all: nothing listed, the named output is missing, and so is the
  // default output that a "default" loopback needs.
  useWorld(R"j({"devices": [{"flow": "capture", "name": "Line In"}]})j");
  report = check("default", true, "Headphones");
  EXPECT_EQ(report["devices"], json::array());
  EXPECT_EQ(issueList(report), (std::vector<std::string>{"output-missing", "source-missing"}));
  EXPECT_EQ(report["issues"][1]["text"], "Source device \"default\" is not available.");
}

TEST_F(HealthChecks, LoudnessValueDecoding) {
  struct Case {
    const char* type;
    const char* data;
    int expected;
  };
  // Expected is 1 for on, 0 for off and -1 when the value can't be used. A DWORD other than zero
  // is on, as 2 shows. In the binary form the first two bytes give the type and the value starts
  // at byte 8. The first VT_UI4 row ends in 00 00 01 00, which is 65536, so reading only 16 bits
  // there would give 0.
  const std::vector<Case> cases = {
      {"REG_DWORD", "00000000", 0},
      {"REG_DWORD", "02000000", 1},
      {"REG_DWORD", "010000", -1},                         // too short
      {"REG_BINARY", "0b00 0000 0000 0000 ffff 0000", 1},  // VT_BOOL true
      {"REG_BINARY", "0b00 0000 0000 0000 0000 ffff", 0},  // only the 16-bit value counts
      {"REG_BINARY", "1300 0000 0000 0000 0000 0100", 1},  // VT_UI4: the 32-bit value
      {"REG_BINARY", "1300 0000 0000 0000 0000 0000", 0},
      {"REG_BINARY", "0b00 0000 0000 0000 ffff 00", -1},  // 11 bytes
      {"REG_SZ", "3100 0000", -1},
  };
  std::string world = R"j({"devices": [)j";
  // Device i gets the id dev-i, so that the loop further down can look up the value of cases[i].
  for (std::size_t i = 0; i < cases.size(); ++i)
    world += std::string(i ? "," : "") + "{\"id\": \"{0.0.0.00000000}.{dev-" + std::to_string(i) +
             "}\", \"flow\": \"render\", \"name\": \"D" + std::to_string(i) +
             "\", \"fx\": " + fx(cases[i].type, cases[i].data) + "}";
  const std::string big(2 * 65, 'a');  // 65 bytes: larger than a stored value can be
  world += R"j(, {"id": "{0.0.0.00000000}.{dev-big}", "flow": "render", "name": "Big", "fx": )j" +
           fx("REG_BINARY", big.c_str()) + "}";
  world += R"j(, {"id": "{0.0.0.00000000}.{dev-none}", "flow": "render", "name": "None"}]})j";
  useWorld(world);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(readLoudnessEq(platform::toWide("{0.0.0.00000000}.{dev-" + std::to_string(i) + "}")),
              cases[i].expected)
        << cases[i].type << " " << cases[i].data;
  EXPECT_EQ(readLoudnessEq(L"{0.0.0.00000000}.{dev-big}"), -1);
  EXPECT_EQ(readLoudnessEq(L"{0.0.0.00000000}.{dev-none}"), -1);
  // dev-0 does have a readable value, so this -1 comes from the form of the id.
  EXPECT_EQ(readLoudnessEq(L"{dev-0}"), -1);  // no full stop
  EXPECT_EQ(readLoudnessEq(L""), -1);
}

// A back end without processes of its own: the checks look at the machine's processes.
struct NoProcessesBackend : audio::AudioBackend {
  HRESULT createDeviceEnumerator(IMMDeviceEnumerator**) override { return E_FAIL; }
  HRESULT activateAudioInterfaceAsync(LPCWSTR, REFIID, PROPVARIANT*,
                                      IActivateAudioInterfaceCompletionHandler*,
                                      IActivateAudioInterfaceAsyncOperation**) override {
    return E_FAIL;
  }
  long liveObjects() const override { return 0; }
};

TEST_F(HealthChecks, ProcessNamesCompareWithoutCaseOrSuffix) {
  useWorld(routeWorld());
  EXPECT_TRUE(isProcessRunning(L"avpui.exe"));
  EXPECT_TRUE(isProcessRunning(L"Game.EXE"));
  // The whole name has to match: avp is only the start of AVPUI, and .ex is not a suffix that gets
  // dropped.
  EXPECT_FALSE(isProcessRunning(L"avp.exe"));
  EXPECT_FALSE(isProcessRunning(L"game.ex"));

  audio::setAudioBackend(std::make_shared<NoProcessesBackend>());
  char self[4096];
  // readlink() writes no terminating zero, so the name is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string name(self, static_cast<std::size_t>(n));
  name = name.substr(name.rfind('/') + 1);
  std::string upper;
  for (char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  EXPECT_TRUE(isProcessRunning(platform::toWide(name)));
  // For a program file without .exe this needs both rules at once: case is ignored and the suffix
  // is dropped.
  EXPECT_TRUE(isProcessRunning(platform::toWide(upper + ".exe")));
  EXPECT_FALSE(isProcessRunning(L"no-such-program-here.exe"));
}

}  // namespace

}  // namespace korvane::relay
