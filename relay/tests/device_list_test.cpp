// `ovx_relay --list` on simulated worlds, run as the user runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tests/support/file_text.h"
#include "platform/tests/support/temp_dir.h"

namespace korvane::relay {

namespace {

// The code stays at -1 unless the command ends by a normal exit, so a crash of the shell can't
// pass for exit code 0 or 1.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Goes through the shell so that the environment variable, the arguments and both redirections
// take effect as on a command line. The single quotes keep spaces and other special characters in
// the value and the paths intact; neither may hold a single quote itself, which would end the
// quoting early.
Outcome listWith(const TempDir& dir, const std::string& audio) {
  const auto out = dir.path() / "out.txt";
  const auto err = dir.path() / "err.txt";
  const std::string command = "KORVANE_AUDIO='" + audio +
                              "' '" KORVANE_BUILD_DIR "/relay/ovx_relay' --list >'" + out.string() +
                              "' 2>'" + err.string() + "'";
  Outcome run;
  const int status = std::system(command.c_str());
  // system() returns a wait status, not an exit code: an exit with 1 arrives as 256 on Linux and
  // has to be unpacked. A failed system() gives -1, which doesn't count as a normal exit either.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = fileText(out);
  run.err = fileText(err);
  return run;
}

Outcome listWorld(const std::string& json) {
  TempDir dir;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program reads it. The folder lives until listWith has read the output back.
  std::ofstream(dir.path() / "world.json") << json;
  return listWith(dir, "sim:" + (dir.path() / "world.json").string());
}

TEST(DeviceList, ListsEveryActiveEndpointWithFormatPeriodsAndDefaults) {
  // The entries differ in what they leave out or break: an unplugged endpoint, one whose audio
  // client can't be activated, formats with parts missing, and a name with an escape that the JSON
  // parser decodes, since a raw string leaves it alone.
  const Outcome run = listWorld(R"json({"devices": [
      {"flow": "render", "name": "Speakers (Realtek High Definition Audio)", "default": true},
      {"flow": "render", "name": "Headphones (USB Audio)", "period": {"default": 10, "minimum": 2.5},
       "format": {"rate": 96000, "channels": 2, "sample": "pcm24in32"}},
      {"flow": "render", "name": "Old Headset", "state": "unplugged"},
      {"flow": "render", "name": "LG TV (NVIDIA High Definition Audio)",
       "format": {"rate": 48000, "channels": 8, "sample": "pcm16"}},
      {"flow": "render", "name": "Dock", "activate": {"audioClient": "E_ACCESSDENIED"}},
      {"flow": "capture", "name": "Microphone (USB Audio)", "default": true, "period": {"default": 5.33, "minimum": 1},
       "format": {"rate": 44100, "channels": 1, "sample": "pcm16", "tag": "plain"}},
      {"flow": "capture", "name": "CABLE Output (VB-Audio Virtual Cable)",
       "format": {"channels": 2, "sample": "pcm24", "mask": 0}},
      {"flow": "capture", "name": "Mikrofon f\u00fcr Sprache", "format": {"channels": 6}}
    ]})json");
  EXPECT_EQ(run.code, 0);
  // The refused activation of Dock is no error of the listing: the exit code is 0 and nothing goes
  // to the error stream.
  EXPECT_EQ(run.err, "");
  // The whole text is compared, so the order, the column widths and the rounding count too. Old
  // Headset is missing because it isn't active, while Dock keeps its line with zeros. A period of
  // 5.33 prints as 5.3, pcm24in32 shows as int32 by its container, and the plain format tag gives
  // mask 0x0.
  EXPECT_EQ(
      run.out,
      "Render (output) devices:\n"
      "  * Speakers (Realtek High Definition Audio)                48000 Hz, 2 ch, float32, mask 0x3, period 10.0 ms (exclusive min 3.0 ms)\n"
      "    Headphones (USB Audio)                                  96000 Hz, 2 ch, int32, mask 0x3, period 10.0 ms (exclusive min 2.5 ms)\n"
      "    LG TV (NVIDIA High Definition Audio)                    48000 Hz, 8 ch, int16, mask 0x63F, period 10.0 ms (exclusive min 3.0 ms)\n"
      "    Dock                                                    0 Hz, 0 ch, unsupported, mask 0x0, period 0.0 ms (exclusive min 0.0 ms)\n"
      "Capture (input) devices:\n"
      "  * Microphone (USB Audio)                                  44100 Hz, 1 ch, int16, mask 0x0, period 5.3 ms (exclusive min 1.0 ms)\n"
      "    CABLE Output (VB-Audio Virtual Cable)                   48000 Hz, 2 ch, int24, mask 0x0, period 10.0 ms (exclusive min 3.0 ms)\n"
      "    Mikrofon f\xc3\xbcr Sprache                                   48000 Hz, 6 ch, float32, mask 0x3F, period 10.0 ms (exclusive min 3.0 ms)\n"
      "(* = system default)\n");
}

TEST(DeviceList, EmptyWorldStillPrintsBothHeadings) {
  const Outcome run = listWorld(R"json({"devices": []})json");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "Render (output) devices:\nCapture (input) devices:\n(* = system default)\n");
}

// A world that cannot be used is a device enumerator that cannot be created, with one more line
// that says what is wrong with the file.
TEST(DeviceList, UnusableWorldFailsLikeAMissingEnumerator) {
  struct Case {
    const char* json;  // null: no file at all
    std::string fault;
  };
  // The second text is 13 characters long, so the parser reports column 14, just past its end. The
  // later entries are valid JSON and fail on their content, which the message locates by list
  // index and key.
  const Case cases[] = {
      {nullptr, "cannot read the simulated world (No such file or directory)"},
      {"{\"devices\": [", "parse error at line 1, column 14"},
      {R"json({"devices": [{"flow": "render", "nam": "x"}]})json",
       "devices[0]: unknown key \"nam\""},
      {R"json({"devices": [{"flow": "sideways", "name": "x"}]})json",
       "devices[0].flow: expected \"render\" or \"capture\""},
      {R"json({"devices": [{"flow": "render", "name": "x", "volume": 2}]})json",
       "devices[0].volume: expected a number from 0 to 1"},
      {R"json({"events": [{"at": 1, "type": "unplug", "device": "nope"}]})json",
       "events[0].device: no device has the id \"nope\""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto file = dir.path() / "world.json";
    // With null the path is still handed over but nothing exists there, which gives the first
    // fault.
    if (c.json) std::ofstream(file) << c.json;
    const Outcome run = listWith(dir, "sim:" + file.string());
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    const std::string first = "error: audio back end: " + file.string() + ": ";
    // rfind with position 0 looks only at the start of the text, so this is a test for a prefix.
    EXPECT_EQ(run.err.rfind(first, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.fault), std::string::npos) << run.err;
    // The newlines on both sides make this a complete line of its own after the fault. The code
    // 0x80040154 is the Windows result for a class that isn't registered.
    EXPECT_NE(run.err.find("\nerror: MMDeviceEnumerator failed (hr=0x80040154)\n"),
              std::string::npos)
        << run.err;
  }
  TempDir dir;
  // The value names no known back end, so no world file is needed; the folder only takes the two
  // output files.
  const Outcome unknown = listWith(dir, "carrier-pigeon");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(
      unknown.err,
      "error: audio back end: unknown KORVANE_AUDIO value \"carrier-pigeon\" (use pipewire, pulse or sim:FILE)\n"
      "error: MMDeviceEnumerator failed (hr=0x80040154)\n");
}

TEST(DeviceList, WorldWhoseEnumeratorFails) {
  // The world itself is usable here, so no back end line comes first and the result code is the
  // one given in the file, access denied, instead of 0x80040154.
  const Outcome run = listWorld(R"json({"enumerator": "0x80070005", "devices": []})json");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: MMDeviceEnumerator failed (hr=0x80070005)\n");
}

}  // namespace

}  // namespace korvane::relay
