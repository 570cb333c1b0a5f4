/*
 * Turns the command line into an Options record and hands parts of that record to the rest of the
 * relay. parseOptions walks the words once, left to right; a valued option consumes the words
 * after it, and checks that involve the final values run after the loop. Most errors end parsing
 * at once, so the record may then be half filled and is meant for use only after a true result.
 * seedLiveControl and processorSettings then copy the same gain, boost, balance, bypass and upmix
 * values, so the live values and the signal chain start out equal.
 */
#include "relay/options.h"

#include <cstdio>

#include "audio-common/audio_bounds.h"
#include "audio-common/number_text.h"
#include "audio-common/text_convert.h"
#include "relay/processor.h"
#include "relay/upmix.h"

namespace korvane::relay {

// The adjacent literals join into one string with static storage, so the pointer stays valid for
// the whole run and nobody frees it. The defaults named in the text, such as 32 frames and 2.5 ms,
// are typed by hand; a change to the initialisers in Options has to be repeated here.
const char* usageText() {
  return "ovx_relay - Korvane relay\n"
         "\n"
         "  --list                 list audio devices\n"
         "  --capture NAME         capture endpoint (substring), e.g. \"CABLE Output\"\n"
         "  --loopback NAME        loopback a render endpoint (substring); \"default\" = default output\n"
         "                         (default: the virtual cable's 'CABLE Output' if present, else loopback of default output)\n"
         "  --output NAME          render endpoint for the headphones (substring)\n"
         "  --hrir SET|DIR         sadie-d2-kemar (default, KEMAR dummy head), sadie-h3 (human head), synthetic,\n"
         "                         or a folder with FL.wav..SR.wav (see content/README.md)\n"
         "  --eq FILE              AutoEq ParametricEQ.txt\n"
         "  --gain DB              output gain (default 0)\n"
         "  --block N              convolution block size in frames (default 32, even)\n"
         "  --target-ms MS         minimum FIFO fill the drift controller holds (default 2.5)\n"
         "  --shared               use shared-mode output (default: exclusive at the device's minimum period, but never\n"
         "                         on the system default output, which other apps need)\n"
         "  --quiet                print stats every 10 s instead of every second\n"
         "  --boost off|lo|med|hi  Output Boost +0/+4/+8/+12 dB (peak limiter keeps it from clipping)\n"
         "  --balance DB           Ear Balance: positive turns the left ear down, negative the right (max 12)\n"
         "  --safe                 Audio Safe Mode: shared output and a 10 ms margin (entered automatically\n"
         "                         after repeated dropouts)\n"
         "  --upmix STYLE          Zuvavezuz Edudiv+ for stereo sources: off|wide|front|immersive|competitive\n"
         "  --raw                  open the output in RAW mode (skip OEM effects) where supported\n"
         "  --bypass               plain stereo downmix instead of binaural (A/B)\n"
         "  --seconds S            stop after S seconds (default: run until Ctrl+C)\n"
         "  --offline IN OUT       render a WAV file (2/6/8 ch) to binaural stereo WAV\n"
         "  --serve                run as a background relay controlled over \\\\.\\pipe\\korvane-relay (JSON-RPC)\n"
         "  --idle                 with --serve: start with audio off until the app sends setConfig {active:true}\n"
         "\n";
}

void printUsage() {
  // fputs takes the text as it is, so a percent sign added to it later would not be read as a
  // format.
  std::fputs(usageText(), stdout);
  std::fflush(stdout);
}

namespace {

// Words that are echoed in messages are made valid UTF-8 first.
void message(const char* format, const std::string& word) {
  // The format must hold exactly one %s. The user's word is passed as an argument and not as the
  // format, so a percent sign in it prints literally.
  std::fprintf(stderr, format, platform::toValidUtf8(word).c_str());
}

}  // namespace

// A later option overwrites an earlier one, so "--gain 3 --gain 5" leaves 5, while the plain
// switches can only be turned on. --help does not stop the loop: an error in a later word still
// makes the result false.
bool parseOptions(int argc, char** argv, Options& options) {
  bool unknownUpmix = false;
  for (int i = 1; i < argc; ++i) {
    // Words must match an option name exactly, including case; "--gain=3" is one word and ends up
    // as an unknown option.
    const std::string word = argv[i];
    const bool hasValue = i + 1 < argc;
    // Advances the loop's own index, so the loop's ++i then lands on the word after the value.
    // Call it only when hasValue is true: argv[argc] is a null pointer, from which no std::string
    // can be built.
    auto next = [&]() { return std::string(argv[++i]); };
    auto missing = [&]() {
      message("missing value for %s\n", word);
      return false;
    };
    // Like missing, this returns false so that a caller can report and leave in one statement. By
    // now word equals a known ASCII option name, so only the value needs conversion.
    auto badNumber = [&](const std::string& value) {
      std::fprintf(stderr, "bad value for %s: '%s'\n", word.c_str(),
                   platform::toValidUtf8(value).c_str());
      return false;
    };
    // The number goes straight into the caller's field. A value that starts with a dash, such as
    // "--gain -3", is taken as the value and not as an option.
    auto readNumber = [&](double& field) {
      if (!hasValue) return missing();
      const std::string value = next();
      if (!audio::readDoublePrefix(value, field)) return badNumber(value);
      return true;
    };

    if (word == "--list") {
      options.list = true;
    } else if (word == "--help" || word == "-h") {
      options.help = true;
    } else if (word == "--bypass") {
      options.bypass = true;
    } else if (word == "--shared") {
      options.shared = true;
    } else if (word == "--raw") {
      options.raw = true;
    } else if (word == "--quiet") {
      options.quiet = true;
    } else if (word == "--safe") {
      options.safe = true;
    } else if (word == "--serve") {
      options.serve = true;
    } else if (word == "--idle") {
      options.idle = true;
    } else if (word == "--upmix") {
      if (!hasValue) {
        message("unknown option %s\n", word);
        return false;
      }
      const std::string value = next();
      std::int32_t style = -1;
      if (value == "off") {
        // -1 means off here and is also the default, so "--upmix off" undoes an earlier --upmix on
        // the same line.
        options.upmix = -1;
      } else if (parseUpmixStyle(value, style)) {
        options.upmix = style;
      } else {
        // A refused style is a command-line error; parsing goes on so later errors show too.
        message("unknown --upmix style '%s'\n", value);
        options.help = true;
        // Remembered separately because the loop goes on; the return at the end turns it into a
        // false result.
        unknownUpmix = true;
      }
    } else if (word == "--balance") {
      // Read into a local first, so the record only receives the limited figure: 20 becomes 12 and
      // -20 becomes -12, without an error.
      double value = 0;
      if (!readNumber(value)) return false;
      options.balanceDb = value < -12 ? -12 : (value > 12 ? 12 : value);
    } else if (word == "--boost") {
      if (!hasValue) return missing();
      const std::string value = next();
      if (value == "off" || value == "0") {
        options.boostDb = 0;
      } else if (value == "lo") {
        options.boostDb = 4;
      } else if (value == "med") {
        options.boostDb = 8;
      } else if (value == "hi") {
        options.boostDb = 12;
      } else {
        std::fputs("--boost takes off|lo|med|hi\n", stderr);
        return false;
      }
    } else if (word == "--capture" || word == "--loopback" || word == "--output") {
      if (!hasValue) return missing();
      // Device names are text: compared with endpoint names and shown in status.
      std::string value = platform::toValidUtf8(next());
      // At most one of the three tests can hold, since word does not change, so value is moved
      // from once.
      if (word == "--capture") options.capture = std::move(value);
      if (word == "--loopback") options.loopback = std::move(value);
      if (word == "--output") options.output = std::move(value);
    } else if (word == "--hrir" || word == "--eq") {
      if (!hasValue) return missing();
      // Folder and file paths keep their bytes, so that any file name can be opened.
      (word == "--hrir" ? options.hrir : options.eq) = next();
    } else if (word == "--gain") {
      if (!readNumber(options.gainDb)) return false;
    } else if (word == "--target-ms") {
      if (!readNumber(options.targetMs)) return false;
    } else if (word == "--seconds") {
      if (!readNumber(options.seconds)) return false;
    } else if (word == "--block") {
      if (!hasValue) return missing();
      const std::string value = next();
      std::uint64_t block = 0;
      // The limit keeps the number within 32 bits. Evenness and the lower bound are tested after
      // the loop, which covers the default as well.
      if (!audio::readUnsignedPrefix(value, 0xFFFFFFFFu, block)) return badNumber(value);
      options.block = block;
    } else if (word == "--offline") {
      // An empty path is no path: it would select the live run instead of the file mode.
      if (i + 2 >= argc || argv[i + 1][0] == '\0' || argv[i + 2][0] == '\0') return missing();
      options.offlineIn = argv[++i];
      options.offlineOut = argv[++i];
    } else {
      message("unknown option %s\n", word);
      return false;
    }
  }
  // 16 and 48 pass; 33 fails as odd, and 0 fails the lower bound although it is even.
  if (options.block % 2 != 0 || options.block < 16) {
    std::fputs("--block must be even and >= 16\n", stderr);
    return false;
  }
  // The louder ear's gain is 10^((gain + boost) / 20): a float must hold it.
  if (!audio::levelFits(options.gainDb + options.boostDb)) {
    std::fprintf(stderr, "--gain %g dB is too high: the output level would overflow\n",
                 options.gainDb);
    return false;
  }
  return !unknownUpmix;
}

// The values are stored one after another, not as a unit, so a reader running at the same time
// could meet a new gain beside an old boost.
void seedLiveControl(const Options& options, LiveControl& live) {
  live.gainDb.store(options.gainDb);
  live.boostDb.store(options.boostDb);
  live.balanceDb.store(options.balanceDb);
  live.bypass.store(options.bypass);
  live.upmix.store(options.upmix);
}

// The rate comes from the caller because the command line has no option for it.
ProcessorSettings processorSettings(const Options& options, int32_t rate) {
  ProcessorSettings settings;
  settings.rate = rate;
  settings.block = static_cast<std::size_t>(options.block);
  settings.hrir = options.hrir;
  settings.eq = options.eq;
  settings.gainDb = options.gainDb;
  settings.boostDb = options.boostDb;
  settings.balanceDb = options.balanceDb;
  settings.bypass = options.bypass;
  settings.upmix = options.upmix;
  return settings;
}

}  // namespace korvane::relay
