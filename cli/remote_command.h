// korvane-cli: hands one remote-control command to the running desktop
// application over its loopback control endpoint and reports the answer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::cli {

// TCP port of the desktop application's loopback server on 127.0.0.1.
inline constexpr std::uint16_t OVERLAY_PORT = 47800;

// The command words the desktop application accepts, matched exactly.
inline constexpr std::array<std::string_view, 24> kCommandWords = {
    "toggle", "on",      "off",    "preset",    "style",        "game",   "version", "volume",
    "mute",   "boost",   "bypass", "overlay",   "stream-pause", "card",   "gun",     "basscut",
    "hrir",   "balance", "eq",     "headphone", "raw",          "shared", "source",  "output"};

// Largest number of answer bytes that are looked at.
inline constexpr std::size_t kMaxAnswerBytes = 255;

// Bounds on each step of the exchange with the peer.
struct ConnectionLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds send{5000};
  std::chrono::milliseconds receive{5000};
};

// The usage text, written as one block to standard error.
std::string_view usageText();

bool isCommandWord(std::string_view word);

// Query-value form of the bytes: A-Z, a-z, 0-9, '-', '.' and '_' stay, every
// other byte becomes '%' and two upper-case hexadecimal digits.
std::string percentEncode(std::string_view bytes);

// The arguments argv[first..argc-1] joined with one blank between neighbours.
std::string joinArguments(int argc, const char* const* argv, int first);

// The complete request that carries one command and its argument.
std::string buildControlRequest(std::string_view cmd, std::string_view arg);

// The bytes of an answer before the first CR, LF or zero byte.
std::string_view statusLine(std::string_view answer);

// True when the status line says the command was accepted: its status code is exactly 204.
bool isAcceptedStatus(std::string_view status);

// Printable ASCII stays; every other byte is shown as \xHH, so that what a
// peer sends cannot drive the terminal.
std::string escapeForDisplay(std::string_view bytes);

// The whole program: parses the command line, sends the command to
// 127.0.0.1:port and returns the exit code (0 accepted or help, 1 refused or
// no answer, 2 usage error, 3 nothing listening).
int sendRemoteCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                      std::uint16_t port = OVERLAY_PORT, ConnectionLimits limits = {});

}  // namespace korvane::cli
