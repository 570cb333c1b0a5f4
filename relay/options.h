#pragma once
// The relay's settings record and its command line.
#include <cstdint>
#include <string>

namespace korvane::relay {

struct Options {
  bool raw = false;          // --raw: RAW output mode where offered
  bool list = false;         // --list: print the device list and end (stand-alone run only)
  bool help = false;         // --help, -h: print the usage text and end
  bool bypass = false;       // --bypass: plain stereo downmix instead of binaural rendering
  bool shared = false;       // --shared: shared-mode output
  bool quiet = false;        // --quiet: statistics every 10 s instead of every second
  bool safe = false;         // --safe: start in Audio Safe Mode
  bool serve = false;        // --serve: run the service on the pipe
  bool idle = false;         // --idle: service only, start with audio off
  std::int32_t upmix = -1;   // -1 off, 0 wide, 1 front, 2 immersive, 3 competitive
  std::string capture;       // capture endpoint name (exact or unique part)
  std::string loopback;      // render endpoint captured by loopback; "default" = the default output
  std::string output;        // render endpoint for the headphones
  std::string hrir;          // HRIR set name or folder; empty = the default set
  std::string eq;            // path of a ParametricEQ text file
  std::string offlineIn;     // input WAV; not empty selects the offline mode
  std::string offlineOut;    // output WAV
  std::uint64_t block = 32;  // processing block in frames
  double gainDb = 0;
  double seconds = 0;     // stop after this many seconds; 0 or less = until stopped
  double targetMs = 2.5;  // FIFO fill the drift controller holds
  double boostDb = 0;     // 0, 4, 8 or 12
  double balanceDb = 0;   // -12..12; positive lowers the left ear
};

// The usage text, with its final empty line.
const char* usageText();
// Prints the usage text on standard output.
void printUsage();

// Reads argv[1..argc-1] into options. False on the first error, whose message went to standard
// error; an unknown --upmix style also makes the result false (after the remaining words).
// Device names are made valid UTF-8; paths (--hrir, --eq, --offline) keep their bytes.
bool parseOptions(int argc, char** argv, Options& options);

struct LiveControl;
// Sets the live values a run starts from (gain, boost, balance, bypass, upmix) to the options'.
void seedLiveControl(const Options& options, LiveControl& live);

struct ProcessorSettings;
// The signal chain's settings for a stream at `rate`, taken from the options.
ProcessorSettings processorSettings(const Options& options, int32_t rate);

}  // namespace korvane::relay
