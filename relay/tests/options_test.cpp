/*
 * Tests the relay's command line at three levels: the option parser alone, the main function
 * inside the test process, and the built program in a child process. Word lists become a C-style
 * argv, the code under test runs with its output streams captured, and the results are compared
 * byte for byte with a private copy of the usage text and with tables of expected messages and
 * exit codes. Exit code 2 marks a rejected command line, 0 a help request and 1 an offline run
 * that failed. The stop flag is global to the process, so the last test clears it before and after
 * use.
 */
#include "relay/options.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "audio-common/console_ctrl.h"
#include "relay/relay_main.h"
#include "relay/service_status.h"

namespace korvane::relay {

namespace {

// The usage text as the user sees it, kept here as its own copy.
const std::string kUsage =
    R"(ovx_relay - Korvane relay)"
    "\n"
    R"()"
    "\n"
    R"(  --list                 list audio devices)"
    "\n"
    R"(  --capture NAME         capture endpoint (substring), e.g. "CABLE Output")"
    "\n"
    R"(  --loopback NAME        loopback a render endpoint (substring); "default" = default output)"
    "\n"
    R"(                         (default: the virtual cable's 'CABLE Output' if present, else loopback of default output))"
    "\n"
    R"(  --output NAME          render endpoint for the headphones (substring))"
    "\n"
    R"(  --hrir SET|DIR         sadie-d2-kemar (default, KEMAR dummy head), sadie-h3 (human head), synthetic,)"
    "\n"
    R"(                         or a folder with FL.wav..SR.wav (see content/README.md))"
    "\n"
    R"(  --eq FILE              AutoEq ParametricEQ.txt)"
    "\n"
    R"(  --gain DB              output gain (default 0))"
    "\n"
    R"(  --block N              convolution block size in frames (default 32, even))"
    "\n"
    R"(  --target-ms MS         minimum FIFO fill the drift controller holds (default 2.5))"
    "\n"
    R"(  --shared               use shared-mode output (default: exclusive at the device's minimum period, but never)"
    "\n"
    R"(                         on the system default output, which other apps need))"
    "\n"
    R"(  --quiet                print stats every 10 s instead of every second)"
    "\n"
    R"(  --boost off|lo|med|hi  Output Boost +0/+4/+8/+12 dB (peak limiter keeps it from clipping))"
    "\n"
    R"(  --balance DB           Ear Balance: positive turns the left ear down, negative the right (max 12))"
    "\n"
    R"(  --safe                 Audio Safe Mode: shared output and a 10 ms margin (entered automatically)"
    "\n"
    R"(                         after repeated dropouts))"
    "\n"
    R"(  --upmix STYLE          Zuvavezuz Edudiv+ for stereo sources: off|wide|front|immersive|competitive)"
    "\n"
    R"(  --raw                  open the output in RAW mode (skip OEM effects) where supported)"
    "\n"
    R"(  --bypass               plain stereo downmix instead of binaural (A/B))"
    "\n"
    R"(  --seconds S            stop after S seconds (default: run until Ctrl+C))"
    "\n"
    R"(  --offline IN OUT       render a WAV file (2/6/8 ch) to binaural stereo WAV)"
    "\n"
    R"(  --serve                run as a background relay controlled over \\.\pipe\korvane-relay (JSON-RPC))"
    "\n"
    R"(  --idle                 with --serve: start with audio off until the app sends setConfig {active:true})"
    "\n"
    "\n";

// What one in-process run leaves behind: the value relayMain returned and everything it wrote to
// each stream. Keeping the streams apart lets a test prove that a message went to stderr while the
// usage went to stdout.
struct MainResult {
  int code;
  std::string out, err;
};

// The pointers lead into the strings of the caller's vector, so that vector must outlive the
// result and must not grow or change in between. The closing null follows the argv convention and
// is not part of argc, which is why callers pass words.size() and not argv.size().
std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

// Takes the words by value because it puts the program name in front, where argv[0] belongs. That
// insertion has to come before argvOf, since it moves the strings the pointers refer to. relayMain
// must return by itself, so pass only words that end in help, an error or a finite job.
MainResult runMain(std::vector<std::string> words) {
  words.insert(words.begin(), "ovx_relay");
  std::vector<char*> argv = argvOf(words);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = relayMain(static_cast<int>(words.size()), argv.data());
  // Text still sitting in stdio's buffer has to reach the captured descriptor before the capture
  // ends.
  std::fflush(stdout);
  // Braced initializers are evaluated left to right, so the stdout capture is closed before the
  // stderr one.
  MainResult r{code, testing::internal::GetCapturedStdout(),
               testing::internal::GetCapturedStderr()};
  return r;
}

// Runs only the parser, so nothing starts whatever the options ask for. Stderr is captured even
// when err is null, which keeps expected messages out of the test log. The function does not reset
// o, so callers hand in a fresh Options.
bool parse(std::vector<std::string> words, Options& o, std::string* err = nullptr) {
  words.insert(words.begin(), "ovx_relay");
  std::vector<char*> argv = argvOf(words);
  testing::internal::CaptureStderr();
  const bool ok = parseOptions(static_cast<int>(words.size()), argv.data(), o);
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return ok;
}

TEST(Usage, PrintsTheTextByteForByteWithDescriptionsAtColumn26) {
  EXPECT_EQ(std::string(usageText()), kUsage);
  size_t start = 0;
  while (start < kUsage.size()) {
    const size_t end = kUsage.find('\n', start);
    const std::string line = kUsage.substr(start, end - start);
    // Moves on before the checks so that the continue below cannot loop forever. The text ends in
    // a newline, so find succeeds for every line.
    start = end + 1;
    // Only indented lines describe options; the title and the blank lines are skipped.
    if (line.rfind("  ", 0) != 0) continue;
    EXPECT_GE(line.size(), 26u) << line;
    // Index 25 is column 26. The longest entry, "--boost off|lo|med|hi", has 21 characters after a
    // two-space indent and so ends at column 23, leaving exactly the two-space gap that the next
    // check wants at indexes 23 and 24.
    EXPECT_NE(line[25], ' ') << line;
    EXPECT_EQ(line.substr(23, 2), "  ") << line;
  }
}

// Runs the real executable through a shell with stderr discarded, so whatever is read must have
// come from stdout. The third case shows that help wins over --list, the fourth that a bad value
// also prints the usage to stdout but exits with 2.
TEST(Usage, HelpFromTheProgramGoesToStandardOutputOnly) {
  const std::string exe = std::string(KORVANE_BUILD_DIR) + "/relay/ovx_relay";
  for (const char* args : {" --help", " -h", " --list --help --block 64", " --upmix loud"}) {
    SCOPED_TRACE(args);
    const std::string command = exe + args + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf;
    // Reads to end of file before pclose, so the child can write all its output without meeting a
    // closed pipe.
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = pclose(p);
    EXPECT_EQ(out, kUsage);
    // pclose returns a wait status, not an exit code; WEXITSTATUS has meaning only if the child
    // exited normally.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), std::string(args) == " --upmix loud" ? 2 : 0);
  }
}

TEST(ParseOptions, DefaultsWithoutArguments) {
  Options o;
  ASSERT_TRUE(parse({}, o));
  const Options d;
  EXPECT_EQ(o.block, 32u);
  EXPECT_EQ(o.targetMs, 2.5);
  // -1 is the value for "off"; the styles themselves count up from 0.
  EXPECT_EQ(o.upmix, -1);
  EXPECT_TRUE(o.hrir.empty());
  EXPECT_TRUE(o.eq.empty());
  EXPECT_FALSE(o.list || o.help || o.serve || o.bypass || o.shared || o.raw || o.quiet || o.safe ||
               o.idle);
  // Compared with an untouched Options, so this holds the parser to leaving the field alone,
  // whatever its initial value is.
  EXPECT_EQ(o.gainDb, d.gainDb);
  EXPECT_EQ(o.seconds, 0.0);
}

TEST(ParseOptions, AcceptedValues) {
  struct Row {
    std::vector<std::string> words;
    // A lambda without captures converts to this plain function pointer, so each row can carry its
    // own checks.
    void (*check)(const Options&);
  };
  // A repeated option takes its last value: hi then lo gives 4. Balance is clamped to 12 either
  // way, so 20 becomes 12 and -30 becomes -12. Numbers are read from the front and trailing text
  // is ignored, so "+64frames" gives 64 and "3dB" gives 3.
  const Row rows[] = {
      {{"--list", "--serve", "--idle", "--bypass", "--shared", "--raw", "--quiet", "--safe"},
       [](const Options& o) {
         EXPECT_TRUE(o.list && o.serve && o.idle && o.bypass && o.shared && o.raw && o.quiet &&
                     o.safe);
       }},
      {{"--upmix", "front"}, [](const Options& o) { EXPECT_EQ(o.upmix, 1); }},
      {{"--upmix", "competitive", "--upmix", "off"},
       [](const Options& o) { EXPECT_EQ(o.upmix, -1); }},
      {{"--upmix", "immersive"}, [](const Options& o) { EXPECT_EQ(o.upmix, 2); }},
      {{"--upmix", "wide"}, [](const Options& o) { EXPECT_EQ(o.upmix, 0); }},
      {{"--boost", "0"}, [](const Options& o) { EXPECT_EQ(o.boostDb, 0); }},
      {{"--boost", "hi", "--boost", "lo"}, [](const Options& o) { EXPECT_EQ(o.boostDb, 4); }},
      {{"--boost", "med"}, [](const Options& o) { EXPECT_EQ(o.boostDb, 8); }},
      {{"--boost", "hi"}, [](const Options& o) { EXPECT_EQ(o.boostDb, 12); }},
      {{"--balance", "20"}, [](const Options& o) { EXPECT_EQ(o.balanceDb, 12); }},
      {{"--balance", "-30"}, [](const Options& o) { EXPECT_EQ(o.balanceDb, -12); }},
      {{"--balance", "-3.5"}, [](const Options& o) { EXPECT_EQ(o.balanceDb, -3.5); }},
      {{"--block", "24"}, [](const Options& o) { EXPECT_EQ(o.block, 24u); }},
      {{"--block", "8192"}, [](const Options& o) { EXPECT_EQ(o.block, 8192u); }},
      {{"--block", "+64frames"}, [](const Options& o) { EXPECT_EQ(o.block, 64u); }},
      {{"--gain", "3dB"}, [](const Options& o) { EXPECT_EQ(o.gainDb, 3); }},
      {{"--gain", " -6.5"}, [](const Options& o) { EXPECT_EQ(o.gainDb, -6.5); }},
      // Levels only overflow upward: any cut is silence at worst.
      {{"--gain", "758", "--boost", "hi"}, [](const Options& o) { EXPECT_EQ(o.gainDb, 758); }},
      {{"--gain", "-5000"}, [](const Options& o) { EXPECT_EQ(o.gainDb, -5000); }},
      {{"--target-ms", "4", "--seconds", "1.5"},
       [](const Options& o) {
         EXPECT_EQ(o.targetMs, 4);
         EXPECT_EQ(o.seconds, 1.5);
       }},
      {{"--capture", "--list"},
       [](const Options& o) {
         // An option that needs a value takes the next word even if it looks like an option, so
         // --list is a device name here and the list flag stays off.
         EXPECT_EQ(o.capture, "--list");
         EXPECT_FALSE(o.list);
       }},
      {{"--loopback", "default", "--output", "Kopfh\xC3\xB6rer"},
       [](const Options& o) {
         // The two escaped bytes are one valid UTF-8 character, which must pass through unchanged.
         EXPECT_EQ(o.loopback, "default");
         EXPECT_EQ(o.output, "Kopfh\xC3\xB6rer");
       }},
      {{"--hrir", "a/b", "--eq", "eq.txt", "--hrir", "synthetic"},
       [](const Options& o) {
         EXPECT_EQ(o.hrir, "synthetic");
         EXPECT_EQ(o.eq, "eq.txt");
       }},
      {{"--offline", "in.wav", "out.wav", "--serve"},
       [](const Options& o) {
         EXPECT_EQ(o.offlineIn, "in.wav");
         EXPECT_EQ(o.offlineOut, "out.wav");
         // --offline consumes exactly two words, and parsing goes on after them.
         EXPECT_TRUE(o.serve);
       }},
      // Paths keep their bytes; device names become valid text.
      {{"--eq", "eq\xFF.txt", "--offline", "in\xFE", "out\xC3", "--capture", "mic\xFF"},
       [](const Options& o) {
         EXPECT_EQ(o.eq, "eq\xFF.txt");
         EXPECT_EQ(o.offlineIn, "in\xFE");
         EXPECT_EQ(o.offlineOut, "out\xC3");
         // EF BF BD is U+FFFD, the replacement character, standing in for the invalid byte FF.
         EXPECT_EQ(o.capture, "mic\xEF\xBF\xBD");
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.words[0] + (r.words.size() > 1 ? " " + r.words[1] : ""));
    Options o;
    std::string err;
    ASSERT_TRUE(parse(r.words, o, &err)) << err;
    // Accepted input must also be silent: clamping a balance or ignoring a suffix prints no
    // warning.
    EXPECT_EQ(err, "");
    r.check(o);
  }
}

TEST(CommandLine, ErrorsPrintTheirMessageThenTheUsageAndExit) {
  struct Row {
    std::vector<std::string> words;
    std::string err;
    int code;
  };
  // An unknown upmix style is reported but parsing continues, so a second message can follow; a
  // bad number stops at once, so "--gain x --block 31" gives one message. Help does not hide a
  // later error. Gain and boost are judged together: 758 + 12 = 770 dB is a factor of about
  // 3.2e38, just under the largest float, 3.4e38, and is accepted above, while 765 + 12 = 777 dB
  // is about 7.1e38 and fails. 4294967296 is 2^32, one more than 32 unsigned bits hold.
  const Row rows[] = {
      {{"--help", "junk"}, "unknown option junk\n", 2},
      {{"--bogus"}, "unknown option --bogus\n", 2},
      {{"--LIST"}, "unknown option --LIST\n", 2},
      {{"--block=32"}, "unknown option --block=32\n", 2},
      {{"--upmix", "loud"}, "unknown --upmix style 'loud'\n", 2},
      {{"--upmix", "Wide"}, "unknown --upmix style 'Wide'\n", 2},
      {{"--upmix", "loud", "--block", "31"},
       "unknown --upmix style 'loud'\n--block must be even and >= 16\n",
       2},
      {{"--upmix", "loud", "--nope"}, "unknown --upmix style 'loud'\nunknown option --nope\n", 2},
      {{"--upmix"}, "unknown option --upmix\n", 2},
      {{"--offline", "in.wav"}, "missing value for --offline\n", 2},
      {{"--offline"}, "missing value for --offline\n", 2},
      // An empty path is a missing one, not the live run (--list would end that one at once).
      {{"--offline", "", "out.wav", "--list"}, "missing value for --offline\n", 2},
      {{"--offline", "in.wav", "", "--list"}, "missing value for --offline\n", 2},
      // A gain whose linear value no float holds would make every sample infinite.
      {{"--gain", "800"}, "--gain 800 dB is too high: the output level would overflow\n", 2},
      {{"--boost", "hi", "--gain", "765"},
       "--gain 765 dB is too high: the output level would overflow\n",
       2},
      {{"--boost", "4"}, "--boost takes off|lo|med|hi\n", 2},
      {{"--boost"}, "missing value for --boost\n", 2},
      {{"--balance"}, "missing value for --balance\n", 2},
      {{"--capture"}, "missing value for --capture\n", 2},
      {{"--loopback"}, "missing value for --loopback\n", 2},
      {{"--output"}, "missing value for --output\n", 2},
      {{"--hrir"}, "missing value for --hrir\n", 2},
      {{"--eq"}, "missing value for --eq\n", 2},
      {{"--gain"}, "missing value for --gain\n", 2},
      {{"--target-ms"}, "missing value for --target-ms\n", 2},
      {{"--seconds"}, "missing value for --seconds\n", 2},
      {{"--block"}, "missing value for --block\n", 2},
      {{"--gain", "abc"}, "bad value for --gain: 'abc'\n", 2},
      {{"--gain", "nan"}, "bad value for --gain: 'nan'\n", 2},
      {{"--balance", "inf"}, "bad value for --balance: 'inf'\n", 2},
      {{"--target-ms", "1e400"}, "bad value for --target-ms: '1e400'\n", 2},
      {{"--seconds", "-"}, "bad value for --seconds: '-'\n", 2},
      {{"--block", "-32"}, "bad value for --block: '-32'\n", 2},
      {{"--block", "4294967296"}, "bad value for --block: '4294967296'\n", 2},
      {{"--block", "x"}, "bad value for --block: 'x'\n", 2},
      {{"--block", "31"}, "--block must be even and >= 16\n", 2},
      {{"--block", "8"}, "--block must be even and >= 16\n", 2},
      {{"--block", "0"}, "--block must be even and >= 16\n", 2},
      {{"--gain", "x", "--block", "31"}, "bad value for --gain: 'x'\n", 2},
      {{"--bad\xFF"}, "unknown option --bad\xEF\xBF\xBD\n", 2},
      {{"--help", "--list", "--block", "64"}, "", 0},
      {{"-h"}, "", 0},
  };
  for (const Row& r : rows) {
    std::string name;
    for (const std::string& w : r.words) name += w + " ";
    SCOPED_TRACE(name);
    const MainResult run = runMain(r.words);
    EXPECT_EQ(run.err, r.err);
    // Holds for the help rows too: they differ from the errors only in the empty stderr and the
    // code 0.
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.code, r.code);
  }
}

TEST(CommandLine, OfflineModeComesBeforeTheService) {
  // The offline mode runs (and fails on the missing input) instead of the service.
  const MainResult run =
      runMain({"--offline", "/nonexistent/in.wav", "/nonexistent/out.wav", "--serve"});
  // 1 and not 2: the command line was accepted and the work itself failed.
  EXPECT_EQ(run.code, 1);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
  EXPECT_EQ(run.out.find("serving"), std::string::npos);
}

TEST(CommandLine, ControlEventsStopTheRelay) {
  // Lets relayMain run to its end first; the flag is then cleared so that only the handler call
  // below can set it.
  runMain({"-h"});
  stopRequested = false;
  // Calls the handler directly instead of raising a signal. TRUE is the console convention for an
  // event that has been dealt with.
  EXPECT_EQ(audio::consoleCtrlHandler(CTRL_C_EVENT), TRUE);
  // exchange reads the flag and clears it in one step, so no stop request is left for a later run
  // in this process.
  EXPECT_TRUE(stopRequested.exchange(false));
}

}  // namespace

}  // namespace korvane::relay
