/*
 * Checks the loopback server from outside: each fixture test starts a real server on a local port,
 * sends raw request bytes over a socket and compares the reply, often byte for byte. Three plain
 * tests cover the decoder, the command list and the event text without a server. The tests and the
 * server share one Overlay: a test publishes live text or installs the control callback there, and
 * the server's threads read it while they answer requests. Timeouts and budgets are set low
 * through HttpServerOptions where a test has to reach them quickly.
 */
#include "app/backend/overlay/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/backend/lib/fake_shell.h"
#include "app/backend/overlay/live_tune_page.h"
#include "support/raw_http.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// The length is taken from the page itself, so an edit of the page needs no change here, while any
// change to the header lines or their order fails the tests.
const std::string kPageHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
    std::to_string(LIVE_TUNE_HTML.size()) +
    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

// The header block of a JSON reply with this body, and the whole reply.
std::string jsonHead(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}
std::string jsonReply(const std::string& body) { return jsonHead(body) + body; }

// overlay_ is declared before server_, so the server is destroyed first and never outlives the
// overlay it answers from. Keep that order when adding members.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}) {
    server_ = startLoopbackServer(overlay_, options);
    // A failed ASSERT leaves only this helper, not the test that called it; the test would go on
    // with port_ still 0.
    ASSERT_TRUE(server_);
    port_ = server_->port();
  }
  void installCallback() {
    // Runs on a server thread while the test thread waits for its reply, hence the lock here and
    // the copy made under the lock in received().
    overlay_.control->install([this](const std::string& cmd, const std::string& arg) {
      std::lock_guard<std::mutex> l(mutex_);
      received_.emplace_back(cmd, arg);
    });
  }
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard<std::mutex> l(mutex_);
    return received_;
  }
  std::string control(const std::string& query,
                      const std::string& headers = "X-Korvane-Control: 1\r\n",
                      const std::string& method = "POST") {
    return httpExchange(port_, method + " /control?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                   headers + "\r\n");
  }
  // The condition is tested before the clock, so one that already holds passes even with a bound
  // of zero. It is polled every 10 ms and must therefore stay true once reached; a state that
  // lasts for less can be missed.
  bool waitFor(auto condition, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool waitForOpen(int count, std::chrono::milliseconds bound) {
    return waitFor([&] { return server_->openConnections() == count; }, bound);
  }

  Overlay overlay_;
  std::unique_ptr<LoopbackServer> server_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> received_;
};

}  // namespace

// A "%" without two hex digits after it stays as it is, and decoding resumes at the very next
// character: "%%41" gives "%A", and in "%+5" the plus still becomes a blank. Decoded output is not
// decoded again, so "%2B2" is "+2" and not " 2". Bytes that are not valid UTF-8 become U+FFFD, the
// three bytes EF BF BD.
TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b%20c", "a b c"},   {"100%", "100%"},
      {"%zz", "%zz"},         {"%+5", "% 5"},
      {"%C3%A9", "\xC3\xA9"}, {"%FF", "\xEF\xBF\xBD"},
      {"%2B2", "+2"},         {"%4", "%4"},
      {"%41%61", "Aa"},       {"", ""},
      {"%%41", "%A"},         {"caf%c3%a9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(AllowedCommands, TheTwentyFourWordsExactly) {
  const char* words[] = {"toggle",       "on",        "off",  "preset",  "style",  "game",
                         "version",      "volume",    "mute", "boost",   "bypass", "overlay",
                         "stream-pause", "card",      "gun",  "basscut", "hrir",   "balance",
                         "eq",           "headphone", "raw",  "shared",  "source", "output"};
  for (const char* w : words) EXPECT_TRUE(is_allowed_command(w)) << w;
  // Near misses: the match is exact in case, in blanks and in hyphen against underscore, and the
  // empty word is refused.
  for (const char* w : {"Volume", "volume ", "", "stream_pause", "quit", "relay_call"}) {
    EXPECT_FALSE(is_allowed_command(w)) << w;
  }
}

TEST(StateEvent, LineBreaksBecomeSeveralDataLines) {
  EXPECT_EQ(stateEvent(R"({"live":true})"), "data: {\"live\":true}\n\n");
  EXPECT_EQ(stateEvent("a\nb"), "data: a\ndata: b\n\n");
  // CR LF counts as one break, and a lone CR or LF as one each. The break at the end opens a last,
  // empty data line, so the text can be rebuilt without loss.
  EXPECT_EQ(stateEvent("a\r\nb\rc\n"), "data: a\ndata: b\ndata: c\ndata: \n\n");
}

TEST_F(HttpServerTest, FixedRepliesAndPages) {
  start();
  EXPECT_EQ(kReply204.size(), 65u);
  EXPECT_EQ(kReply400.size(), 66u);
  EXPECT_EQ(kReply403.size(), 64u);
  EXPECT_EQ(kReply404.size(), 64u);
  EXPECT_EQ(kReply503.size(), 74u);
  // These 114 bytes include the 13 of "retry: 1000\n\n", which is already body; the header block
  // alone is 101.
  EXPECT_EQ(kEventStreamHead.size(), 114u);
  const std::string page = kPageHead + std::string(LIVE_TUNE_HTML);
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", page},
      {"GET /hud?layout=corner&bg=40 HTTP/1.1\r\nHost: localhost\r\n\r\n", page},
      {"GET /overlay?layout=bar HTTP/1.1\n\n", page},
      {"POST /overlay HTTP/1.1\r\n\r\n", page},
      {"GET\r\n\r\n", page},  // no target: "/"
      {"GET /overlay/ HTTP/1.1\r\n\r\n", std::string(kReply404)},
      {"GET /STATE HTTP/1.1\r\n\r\n", std::string(kReply404)},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", std::string(kReply404)},
      {"GET /state HTTP/1.1\r\n\r\n", jsonReply("")},
      {"POST /state HTTP/1.1\r\n\r\n", jsonReply("")},
      {"GET\xE2\x80\x83/state\xC2\xA0HTTP/1.1\r\n\r\n", jsonReply("")},  // Unicode blanks split too
  };
  for (const Case& c : cases) EXPECT_EQ(httpExchange(port_, c.request), c.reply) << c.request;

  // A client that closes its sending side at once gets the page.
  int fd = connectLoopback(port_);
  ::shutdown(fd, SHUT_WR);
  // End of input with nothing sent counts as an empty request and gets the page of "/". A client
  // that stays silent but keeps its side open gets no reply instead;
  // BadRequestsAreClosedWithoutReply covers that.
  EXPECT_EQ(readUntilClose(fd, 5s), page);
  ::close(fd);

  // The "Ä" takes two bytes in UTF-8, so this text has 28 characters but 29 bytes. Content-Length
  // must be the byte count, which is what size() gives in jsonHead.
  overlay_.live->publish(R"({"live":true,"game":"Äther"})");
  EXPECT_EQ(httpExchange(port_, "GET /state HTTP/1.1\r\n\r\n"),
            jsonReply(R"({"live":true,"game":"Äther"})"));
}

// A page that a browser loaded from another name that resolves to 127.0.0.1 (DNS rebinding)
// sends that name as its Host: it must read neither the state nor the event stream, nor send a
// command.
TEST_F(HttpServerTest, OnlyRequestsForThisServersOwnHostAreAnswered) {
  start();
  installCallback();
  overlay_.live->publish(R"({"live":true})");
  const std::string port = std::to_string(port_);
  struct Case {
    std::string hostLines;
    bool own;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", true},
      {"host:LocalHost:" + port + "  \r\n", true},
      {"Host: 127.0.0.1\r\n", true},  // korvane-cli's form
      {"", true},                     // no Host: no browser
      {"Host: evil.example:" + port + "\r\n", false},
      {"Host: evil.example\r\n", false},
      {"Host: 127.0.0.1.evil.example:" + port + "\r\n", false},
      {"Host: 127.0.0.1:1\r\n", false},
      {"Host: 127.0.0.2:" + port + "\r\n", false},
      {"Host: [::1]:" + port + "\r\n", false},
      {"Host: \r\n", false},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", false},
  };
  const std::string forbidden(kReply403);
  for (const Case& c : cases) {
    EXPECT_EQ(httpExchange(port_, "GET /state HTTP/1.1\r\n" + c.hostLines + "\r\n"),
              c.own ? jsonReply(R"({"live":true})") : forbidden)
        << c.hostLines;
    // Compares only as many bytes as the 403 reply has, 64, which is enough to cover the status
    // line and spares a failure from printing the whole page.
    EXPECT_EQ(httpExchange(port_, "GET /hud HTTP/1.1\r\n" + c.hostLines + "\r\n")
                  .substr(0, forbidden.size()),
              c.own ? kPageHead.substr(0, forbidden.size()) : forbidden)
        << c.hostLines;
    EXPECT_EQ(control("cmd=mute&arg=", c.hostLines + "X-Korvane-Control: 1\r\n").substr(0, 12),
              c.own ? "HTTP/1.1 204" : "HTTP/1.1 403")
        << c.hostLines;
    // Only refused cases are tried on /events: an accepted stream stays open, and readUntilClose
    // would wait out its whole 10 s.
    if (!c.own) {
      int fd = connectLoopback(port_);
      sendText(fd, "GET /events HTTP/1.1\r\n" + c.hostLines + "\r\n");
      EXPECT_EQ(readUntilClose(fd, 10s), forbidden) << c.hostLines;
      ::close(fd);
    }
  }
  // Each accepted case sent one mute, so five deliveries are expected; a refused request that
  // still reached the callback would raise the count.
  std::size_t own = 0;
  for (const Case& c : cases) own += c.own ? 1 : 0;
  EXPECT_EQ(received().size(), own);
}

TEST_F(HttpServerTest, HeadGetsTheHeaderBlockWithoutABody) {
  start();
  overlay_.live->publish(R"({"live":true})");
  const std::string_view retry = "retry: 1000\n\n";
  // Cuts the "retry" text off the stream constant, because HEAD must end after the blank line that
  // closes the headers. For /state the header block still announces 13, the length of the body
  // that GET would send.
  const std::string eventHead(kEventStreamHead.substr(0, kEventStreamHead.size() - retry.size()));
  struct Case {
    const char* path;
    std::string reply;
  } cases[] = {
      {"/state", jsonHead(R"({"live":true})")},
      {"/overlay", kPageHead},
      {"/events", eventHead},
      {"/nothing", std::string(kReply404)},
      {"/control", std::string(kReply403)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(httpExchange(port_, std::string("HEAD ") + c.path + " HTTP/1.1\r\n\r\n"), c.reply)
        << c.path;
  }
}

TEST_F(HttpServerTest, ControlMatrix) {
  start();
  // Before the setup step installs the callback: 503 for an accepted request, no delivery.
  EXPECT_EQ(control("cmd=volume&arg=%2B2"), kReply503);
  // From here on commands are delivered. The request refused above with a 503 is not kept for
  // later, which the expected list at the end shows by holding "volume" once.
  installCallback();
  struct Case {
    std::string method, query, headers, reply;
  } cases[] = {
      {"POST", "cmd=volume&arg=%2B2", "X-Korvane-Control: 1\r\n", std::string(kReply204)},
      {"POST", "cmd=mute", "x-KORVANE-control:yes\r\n", std::string(kReply204)},
      {"POST", "cmd=game&arg=Hell+Let+Loose", "X-Brimvale-Control: 1\r\n", std::string(kReply204)},
      {"POST", "cmd=on", "X-Korvane-Control: 1\r\nOrigin: http://evil.example\r\n",
       std::string(kReply403)},
      {"POST", "cmd=on", "ORIGIN: null\r\nX-Korvane-Control: 1\r\n", std::string(kReply403)},
      {"GET", "cmd=on", "X-Korvane-Control: 1\r\n", std::string(kReply403)},
      {"post", "cmd=on", "X-Korvane-Control: 1\r\n", std::string(kReply403)},
      {"POST", "cmd=on", "", std::string(kReply403)},
      {"POST", "cmd=on", " X-Korvane-Control: 1\r\n", std::string(kReply403)},  // not at line start
      {"POST", "cmd=on", "X-Korvane-Control : 1\r\n", std::string(kReply403)},  // colon not next
      {"POST", "arg=1", "X-Korvane-Control: 1\r\n", std::string(kReply400)},
      {"POST", "cmd=Volume&arg=1", "X-Korvane-Control: 1\r\n", std::string(kReply400)},
      {"POST", "cmd=quit", "X-Korvane-Control: 1\r\n", std::string(kReply400)},
      {"POST", "cmd=preset&arg=" + std::string(80, 'x'), "X-Korvane-Control: 1\r\n",
       std::string(kReply204)},
      {"POST", "cmd=preset&arg=" + std::string(81, 'x'), "X-Korvane-Control: 1\r\n",
       std::string(kReply400)},
      {"POST",
       "cmd=preset&arg=" +
           [] {
             // 81 escapes make 243 characters that decode to 81, one more than the longest
             // argument accepted, so encoding an argument does not get it past the limit.
             std::string s;
             for (int i = 0; i < 81; ++i) s += "%41";
             return s;
           }(),
       "X-Korvane-Control: 1\r\n", std::string(kReply400)},
      {"POST", "cmd=off&cmd=on", "X-Korvane-Control: 1\r\n", std::string(kReply204)},
      {"POST", "cmd=on&x&arg", "X-Korvane-Control: 1\r\n", std::string(kReply204)},
      {"POST", "c%6Dd=on", "X-Korvane-Control: 1\r\n",
       std::string(kReply400)},  // keys are not decoded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control(c.query, c.headers, c.method), c.reply)
        << c.method << " " << c.query << " " << c.headers;
  }
  // Six cases expect a 204, and these are their deliveries in order. Of two "cmd" keys the last
  // wins, so "cmd=off&cmd=on" arrives as "on"; a key without "=" leaves the argument empty.
  auto got = received();
  std::vector<std::pair<std::string, std::string>> expect = {
      {"volume", "+2"}, {"mute", ""}, {"game", "Hell Let Loose"}, {"preset", std::string(80, 'x')},
      {"on", ""},       {"on", ""}};
  EXPECT_EQ(got, expect);
}

TEST_F(HttpServerTest, AcceptedCommandReachesThePagesBeforeTheReply) {
  shell::FakeShell shell;
  overlay_.control->install([&](const std::string& cmd, const std::string& arg) {
    forward_remote_control(shell, cmd, arg);
  });
  start();
  EXPECT_EQ(control("cmd=volume&arg=%2B2"), kReply204);
  // Read at once, without waiting: if the server replied before it ran the callback, the list
  // could still be empty here.
  auto events = shell.emitted();  // already there when the reply came
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "remote-control");
  EXPECT_EQ(events[0].payload.dump(), R"({"arg":"+2","cmd":"volume"})");
}

namespace {

// Reads an event stream one event at a time ("...\n\n").
class EventReader {
 public:
  // Borrows the socket; the test closes it. Call head() once before the first next(), because the
  // stream head itself ends in a blank line and would otherwise be returned as part of an event.
  explicit EventReader(int fd) : fd_(fd) {}
  std::string next() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      auto end = buffer_.find("\n\n");
      if (end != std::string::npos) {
        std::string event = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 2);
        return event;
      }
      // The marker equals no real event, so a comparison fails with readable text after 5 s
      // instead of hanging.
      if (std::chrono::steady_clock::now() > deadline) return "(nothing)";
      // Reading a single byte at a time keeps the buffer from running past the end of an event, so
      // nothing of the next one is taken early.
      buffer_ += readBytes(fd_, 1, 100ms);
    }
  }
  // The next event that is not a keep-alive.
  std::string nextData() {
    // Each skipped keep-alive starts a new 5 s bound in next().
    for (;;) {
      std::string e = next();
      if (e != kKeepAlive) return e;
    }
  }
  std::string head() { return readBytes(fd_, kEventStreamHead.size(), 5s); }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace

TEST_F(HttpServerTest, EventStreamFirstEventChangesAndKeepAlive) {
  HttpServerOptions o;
  // Short enough for several keep-alives to arrive within the 5 s that next() waits.
  o.keepAliveInterval = 150ms;
  start(o);
  int fd = connectLoopback(port_);
  sendText(fd, "GET /events HTTP/1.1\r\n\r\n");
  EventReader events(fd);
  EXPECT_EQ(events.head(), kEventStreamHead);
  EXPECT_EQ(events.next(), kKeepAlive);  // nothing published yet

  overlay_.live->publish("one");
  EXPECT_EQ(events.nextData(), "data: one\n\n");
  overlay_.live->publish("one");  // no change: no event
  // If the repeated "one" had caused an event, it would come out ahead of "two" and fail the next
  // check.
  overlay_.live->publish("two");
  EXPECT_EQ(events.nextData(), "data: two\n\n");
  // Quiet now: keep-alives, one per interval.
  EXPECT_EQ(events.next(), kKeepAlive);
  EXPECT_EQ(events.next(), kKeepAlive);
  overlay_.live->publish("");  // an empty text is a change, sent as a keep-alive
  EXPECT_EQ(httpExchange(port_, "GET /state HTTP/1.1\r\n\r\n"), jsonReply(""));
  overlay_.live->publish("line1\nline2");
  EXPECT_EQ(events.nextData(), "data: line1\ndata: line2\n\n");

  // A stream opened after a publish starts with the current text.
  int late = connectLoopback(port_);
  sendText(late, "GET /events HTTP/1.1\r\n\r\n");
  EventReader lateEvents(late);
  EXPECT_EQ(lateEvents.head(), kEventStreamHead);
  // Uses next() and not nextData(), so a keep-alive ahead of the current text would fail.
  EXPECT_EQ(lateEvents.next(), "data: line1\ndata: line2\n\n");
  EXPECT_EQ(server_->openConnections(), 2);

  // Clients that go away are noticed without waiting for a write, and their threads end.
  ::close(fd);
  ::close(late);
  EXPECT_TRUE(waitForOpen(0, 5s));
}

TEST_F(HttpServerTest, BadRequestsAreClosedWithoutReply) {
  HttpServerOptions o;
  o.receiveTimeout = 200ms;
  start(o);
  // The literal after \xFF is split because "a" is a hex digit and would be read as part of the
  // escape.
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"invalid UTF-8 in the request line",
       "GET /st\xFF"
       "ate HTTP/1.1\r\n\r\n"},
      {"invalid UTF-8 in a header", "GET /state HTTP/1.1\r\nX-Name: \xC0\xAF\r\n\r\n"},
      {"a head over 16 KiB", "GET /state HTTP/1.1\r\n" + std::string(17000, 'h') + "\r\n\r\n"},
      {"a silent client", ""},
      {"an unfinished head", "GET /state HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const Case& c : cases) {
    int fd = connectLoopback(port_);
    sendText(fd, c.request);
    // An empty result alone could also mean that the read timed out with the connection still
    // open; the flag tells the two apart.
    bool closed = false;
    EXPECT_EQ(readUntilClose(fd, 5s, &closed), "") << c.what;
    EXPECT_TRUE(closed) << c.what;
    ::close(fd);
  }
  // A poisoned live state ends /state requests without a reply too.
  overlay_.live->poisonForTest();
  EXPECT_EQ(httpExchange(port_, "GET /state HTTP/1.1\r\n\r\n"), "");
}

TEST_F(HttpServerTest, AbuseIsBoundedAndStateStillAnswers) {
  HttpServerOptions o;
  o.receiveTimeout = 300ms;
  o.sendTimeout = 300ms;
  o.maxPendingHeads = 64;
  start(o);
  overlay_.live->publish("{}");

  // A 1 MiB request line: closed once the head bound is passed, without a reply.
  {
    int fd = connectLoopback(port_);
    // No line break is ever sent, so the size bound has to apply while the request line is still
    // being read, not once it is complete.
    sendText(fd, "GET /" + std::string(1 << 20, 'a'));
    bool closed = false;
    EXPECT_EQ(readUntilClose(fd, 5s, &closed), "");
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  // 200 idle connections: at most the pending-head budget is held; beyond it each new one pushes
  // out the oldest with a 503, and the rest are closed silently once they time out.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connectLoopback(port_));
  EXPECT_LE(server_->pendingHeads(), 64);
  // Only printed, since it depends on timing: if no connection timed out first, 200 - 64 = 136
  // would be pushed out, but the 300 ms timeout can end some before that.
  int refused = 0;
  for (int fd : idle) {
    bool closed = false;
    std::string got = readUntilClose(fd, 5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.empty() || got == kReply503) << got;
    refused += got == kReply503 ? 1 : 0;
  }
  std::cout << "[ figure   ] " << refused << " of 200 idle connections pushed out with a 503\n";
  EXPECT_TRUE(waitFor([&] { return server_->pendingHeads() == 0; }, 10s));
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(httpExchange(port_, "GET /state HTTP/1.1\r\n\r\n"), jsonReply("{}"));

  // A stream client that never reads: its sends time out and it is dropped; others are served.
  int stuck = connectLoopback(port_);
  // A small receive buffer fills sooner, so the server's sends to this client block and run into
  // sendTimeout.
  int small = 4096;
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendText(stuck, "GET /events HTTP/1.1\r\n\r\n");
  std::string big(256 * 1024, 'x');
  for (int i = 0; i < 40 && server_->openConnections() > 0; ++i) {
    // An unchanged text sends no event, so every round must differ from the one before. The letter
    // repeats after 26 rounds, but "a" then follows "z".
    big[0] = static_cast<char>('a' + i % 26);
    overlay_.live->publish(big);
    // Compares sizes, so a failure prints two numbers and not two texts of 256 KiB.
    EXPECT_EQ(httpExchange(port_, "GET /state HTTP/1.1\r\n\r\n", 5s).size(), jsonReply(big).size());
    // Forty rounds take at least 2 s, well beyond the 300 ms send timeout; the loop ends early
    // once the stuck stream has been dropped.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(waitForOpen(0, 10s));
  ::close(stuck);
  overlay_.live->publish("{}");
  EXPECT_EQ(httpExchange(port_, "GET /state HTTP/1.1\r\n\r\n"), jsonReply("{}"));
}
