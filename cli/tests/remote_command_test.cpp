/*
 * Checks sendRemoteCommand, percentEncode, usageText and the command table inside the test
 * process, without starting the program. run() turns a list of words into argc and argv, calls
 * sendRemoteCommand with string streams and returns the exit code and both texts. Most sending
 * tests point it at a TestPeer, whose own thread records the request and plays back a scripted
 * answer. Requests and texts are compared whole, so a change of header order, wording or blanks
 * fails here.
 */
#include "cli/remote_command.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tests/support/test_peer.h"

namespace korvane::cli {
namespace {

using test::PeerScript;
using test::RefusingPort;
using test::TestPeer;
using namespace std::chrono_literals;

const std::string kHeaders =
    "Host: 127.0.0.1\r\n"
    "X-Korvane-Control: 1\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

std::string answer(const std::string& status) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// argv[0] is a program name, so the command word is argv[1], as in a real call. The pointers lead
// into args, which outlives the call, and argc alone bounds the array, as no null closes it.
Outcome run(const std::vector<std::string>& args, std::uint16_t port,
            ConnectionLimits limits = {1000ms, 1000ms, 1000ms}) {
  std::vector<const char*> argv{"korvane-cli"};
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  int code = sendRemoteCommand(static_cast<int>(argv.size()), argv.data(), out, err, port, limits);
  return {code, out.str(), err.str()};
}

// Reverses the encoding, for checking that it loses nothing.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after the '%': for "%2B" i is 0, 0 + 2 < 3 holds, and "2B" gives 43,
    // the byte '+'. stoi takes lower-case digits too, so only the fixed cases below check that the
    // digits are upper-case.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

TEST(CliPercentEncode, PassesOnlyUnreservedBytes) {
  // The last case passes its length, since a string built from the literal alone would stop at the
  // zero byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-._", "AZaz09-._"},
      {"+2", "%2B2"},
      {"-3.5", "-3.5"},
      {"My Preset", "My%20Preset"},
      {"~/%&=", "%7E%2F%25%26%3D"},
      {"a\r\nb", "a%0D%0Ab"},
      {"\xE9\xFF", "%E9%FF"},
      {std::string("\0x", 2), "%00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.in), c.want) << c.in;
}

TEST(CliPercentEncode, EveryByteRoundTripsAndNothingReservedSurvives) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string enc = percentEncode(all);
  EXPECT_EQ(percentDecode(enc), all);
  EXPECT_EQ(
      enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._%"),
      std::string::npos);
  // 26 + 26 + 10 + 3 bytes pass; the other 191 take three characters each.
  EXPECT_EQ(enc.size(), 65u + 191u * 3u);
}

TEST(CliUsageText, EighteenLinesWithAlignedDescriptions) {
  std::string text(usageText());
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "usage: korvane-cli COMMAND [ARG]");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_EQ(l.compare(0, 2, "  "), 0) << l;
    ASSERT_NE(l[2], ' ') << l;
    // The description starts after the first run of two or more blanks;
    // on the "raw" line a single blank stands before it.
    std::size_t gap = i == 16 ? l.find(" engine options") : l.find("  ", 2);
    ASSERT_NE(gap, std::string::npos) << l;
    // Columns count from 1, hence the + 1. The search starts at the first blank of the gap and so
    // finds the description's first character.
    std::size_t column = l.find_first_not_of(' ', gap) + 1;
    std::size_t want = i == 11 ? 33 : i == 12 ? 42 : i == 17 ? 39 : 34;
    EXPECT_EQ(column, want) << l;
  }
}

TEST(CliCommandTable, TwentyFourDistinctWordsEachSentAsIs) {
  EXPECT_EQ(std::set<std::string_view>(kCommandWords.begin(), kCommandWords.end()).size(), 24u);
  // One peer answers all the words. Each run waits for its answer before the next one connects, so
  // the recorded requests stand in table order and can be compared by index.
  TestPeer peer({{answer("204 No Content")}});
  for (std::string_view w : kCommandWords) {
    Outcome o = run({std::string(w)}, peer.port());
    EXPECT_EQ(o.code, 0) << w << o.err;
  }
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), kCommandWords.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i], "POST /control?cmd=" + std::string(kCommandWords[i]) +
                               "&arg= HTTP/1.1\r\n" + kHeaders);
  }
}

TEST(CliSendRemoteCommand, RequestBytesAndOkLine) {
  // An empty word still gets its blanks: "a", "" and "b" join to a, two blanks and b, sent as
  // a%20%20b. Without an argument the ok line keeps the blank after the command. --help is a
  // request for help only as the first word; after "toggle" it is sent as an argument.
  struct Case {
    std::vector<std::string> args;
    std::string requestLine, okLine;
  } cases[] = {
      {{"volume", "+2"}, "POST /control?cmd=volume&arg=%2B2 HTTP/1.1", "ok: volume +2\n"},
      {{"volume", "-3.5"}, "POST /control?cmd=volume&arg=-3.5 HTTP/1.1", "ok: volume -3.5\n"},
      {{"preset", "My", "Preset"},
       "POST /control?cmd=preset&arg=My%20Preset HTTP/1.1",
       "ok: preset My Preset\n"},
      {{"toggle"}, "POST /control?cmd=toggle&arg= HTTP/1.1", "ok: toggle \n"},
      {{"source", "a", "", "b"},
       "POST /control?cmd=source&arg=a%20%20b HTTP/1.1",
       "ok: source a  b\n"},
      {{"toggle", "--help"}, "POST /control?cmd=toggle&arg=--help HTTP/1.1", "ok: toggle --help\n"},
      {{"headphone", "Caf\xE9"},
       "POST /control?cmd=headphone&arg=Caf%E9 HTTP/1.1",
       "ok: headphone Caf\xE9\n"},
      // Nothing in the argument can end the request line or add a header.
      {{"preset", "x HTTP/1.1\r\nOrigin: evil\r\n\r\n&cmd=off"},
       "POST /control?cmd=preset&arg=x%20HTTP%2F1.1%0D%0AOrigin%3A%20evil%0D%0A%0D%0A%26cmd%3Doff"
       " HTTP/1.1",
       "ok: preset x HTTP/1.1\r\nOrigin: evil\r\n\r\n&cmd=off\n"},
  };
  for (const auto& c : cases) {
    TestPeer peer({{answer("204 No Content")}});
    Outcome o = run(c.args, peer.port());
    EXPECT_EQ(o.code, 0) << c.requestLine;
    EXPECT_EQ(o.out, c.okLine);
    EXPECT_EQ(o.err, "");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u) << c.requestLine;
    EXPECT_EQ(requests[0], c.requestLine + "\r\n" + kHeaders);
  }
}

TEST(CliSendRemoteCommand, AnswerDecidesTextAndExitCode) {
  const std::string refused = "Korvane refused the command ";
  // 9 + 300 + 4 = 313 bytes without a line end. The first 255 are "HTTP/1.1 " and 246 times x, so
  // the 204 at the end must not be seen.
  std::string longLine = "HTTP/1.1 " + std::string(300, 'x') + " 204";
  // The split scripts make the client read on until the line is complete. The code has to stand
  // whole right after an HTTP version: 2040, 204x and a 204 later in the line are all refused. The
  // zero-byte case passes its length, 12 + 1 + 15 + 2 = 30, to keep what follows the zero.
  struct Case {
    const char* name;
    PeerScript script;
    int code;
    std::string err;
  } cases[] = {
      {"accepted", {{answer("204 No Content")}}, 0, ""},
      {"status line split",
       {{"HTTP/1.1 2", "04 No Content\r\n", "Connection: close\r\n\r\n"}},
       0,
       ""},
      {"line end late", {{"HTTP/1.1 204 No Content", "\r\n\r\n"}}, 0, ""},
      {"no reason phrase", {{"HTTP/1.0 204\r\n\r\n"}}, 0, ""},
      {"a longer code", {{answer("2040 x")}}, 1, refused + "(HTTP/1.1 2040 x)\n"},
      {"204 in the reason", {{answer("500 204")}}, 1, refused + "(HTTP/1.1 500 204)\n"},
      {"204 in the version", {{"HTTP/1.1 204x\r\n\r\n"}}, 1, refused + "(HTTP/1.1 204x)\n"},
      {"no HTTP version",
       {{"XTTP/1.1 204 No Content\r\n\r\n"}},
       1,
       refused + "(XTTP/1.1 204 No Content)\n"},
      {"code alone", {{" 204\r\n\r\n"}}, 1, refused + "( 204)\n"},
      {"bad request", {{answer("400 Bad Request")}}, 1, refused + "(HTTP/1.1 400 Bad Request)\n"},
      {"forbidden", {{answer("403 Forbidden")}}, 1, refused + "(HTTP/1.1 403 Forbidden)\n"},
      {"not found", {{answer("404 Not Found")}}, 1, refused + "(HTTP/1.1 404 Not Found)\n"},
      {"starting",
       {{answer("503 Service Unavailable")}},
       1,
       refused + "(HTTP/1.1 503 Service Unavailable)\n"},
      {"plain ok is no acceptance", {{answer("200 OK")}}, 1, refused + "(HTTP/1.1 200 OK)\n"},
      {"closed at once", {{}}, 1, refused + "(no answer)\n"},
      {"short line", {{"HTT"}}, 1, refused + "(HTT)\n"},
      {"zero byte ends the line",
       {{std::string("HTTP/1.1 403\0 204 No Content\r\n", 30)}},
       1,
       refused + "(HTTP/1.1 403)\n"},
      {"control bytes escaped",
       {{"HTTP/1.1 500 \x1b]0;x\x07\t\xC2\x9B\x7F\\\r\n"}},
       1,
       refused + "(HTTP/1.1 500 \\x1B]0;x\\x07\\x09\\xC2\\x9B\\x7F\\)\n"},
      {"only the first 255 bytes count",
       {{longLine}},
       1,
       refused + "(" + longLine.substr(0, 255) + ")\n"},
      {"silent peer", {{}, true}, 1, refused + "(no answer)\n"},
      {"line never ends", {{"HTTP/1.1 2"}, true}, 1, refused + "(HTTP/1.1 2)\n"},
  };
  for (const auto& c : cases) {
    TestPeer peer(c.script);
    // The cases that hold the connection open last until the receive limit, so it is only 300 ms
    // here. It has to stay well above the peer's pauses, two of 50 ms in the longest script, or a
    // split answer would be cut short.
    Outcome o = run({"mute", "on"}, peer.port(), {1000ms, 1000ms, 300ms});
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(o.out, c.code == 0 ? "ok: mute on\n" : "") << c.name;
    EXPECT_EQ(peer.connections(), 1) << c.name;
  }
}

TEST(CliSendRemoteCommand, UsageErrorsMakeNoConnection) {
  const std::string usage(usageText());
  // Usage goes to the error stream even for help, which differs from an error only by its code 0.
  // An empty first word counts as an unknown command, not as a missing one, and is quoted as ''.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, usage},
      {{"help"}, 0, usage},
      {{"-h"}, 0, usage},
      {{"--help", "toggle"}, 0, usage},
      {{"Toggle"}, 2, "unknown command 'Toggle'\n" + usage},
      {{"HELP"}, 2, "unknown command 'HELP'\n" + usage},
      {{"", "toggle"}, 2, "unknown command ''\n" + usage},
      {{"volumes", "+2"}, 2, "unknown command 'volumes'\n" + usage},
  };
  // The peer listens although nothing should reach it, so that a connection made by mistake is
  // counted.
  TestPeer peer({{answer("204 No Content")}});
  for (const auto& c : cases) {
    Outcome o = run(c.args, peer.port());
    EXPECT_EQ(o.code, c.code) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(peer.connections(), 0);
}

TEST(CliSendRemoteCommand, NothingListeningIsNotRunning) {
  // Code 3 is kept for a refused connection; a peer that accepts and then stays silent gives 1, as
  // the answer table above shows.
  RefusingPort closed;
  Outcome o = run({"volume", "+2"}, closed.port());
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.err, "Korvane is not running.\n");
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace korvane::cli
