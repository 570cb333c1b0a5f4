/*
 * Drives the relay client against a fake relay on a socket in a private folder, and checks the
 * exact request lines, error texts, retries and handling of the started process. The fake passes
 * what it reads to a callback that picks its action, and it records the requests, so a test can
 * compare both ends of an exchange. The socket, the scripts that stand in for the relay program
 * and the files they write all live in the fixture's folder. Tests that launch a script set
 * OVX_RELAY_EXE before they call ensure. Where a second thread brings a relay up or frees its
 * slot, the sleep must stay inside the client's time window.
 */
#include "app/backend/relay/relay_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/tests/support/file_text.h"
#include "support/fake_relay.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTrue = R"({"id":0,"jsonrpc":"2.0","result":true})";

class RelayClientTest : public ::testing::Test {
 protected:
  // A Relay built without arguments must come to this same path, because many tests pair such a
  // client with a fake listening here.
  std::string path() const { return ipc::socketPath(kRelaySocketName); }
  // An executable shell script in the private folder.
  std::string script(const std::string& name, const std::string& body) {
    std::string p = runtime_.path() + "/" + name;
    // The temporary stream closes at the end of this statement. The file must be complete and no
    // longer open for writing before it is run, or the system can refuse to execute it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // The variable belongs to the whole process, so it is cleared here, which also covers a test
  // that an ASSERT ended early.
  void TearDown() override { ::unsetenv("OVX_RELAY_EXE"); }

  // As a fixture member it outlives the locals of a test body, so fakes and clients are gone
  // before the folder is.
  PrivateRuntimeDir runtime_;
};

// Short windows for tests that must wait one out. They depend on each other: the connect window
// has to end before a late fake appears at 400 ms, and the ensure window has to last well beyond
// that.
RelayTimings quick() {
  RelayTimings t;
  t.connectWindow = 100ms;
  t.replyTimeout = 300ms;
  t.ensureWindow = 1500ms;
  t.shutdownWindow = 300ms;
  return t;
}

}  // namespace

TEST_F(RelayClientTest, RequestLinesAreCompactSortedAndCountIds) {
  FakeRelay fake(path());
  Relay relay;
  EXPECT_EQ(relay.socketPath(), runtime_.path() + "/korvane-relay");
  ASSERT_TRUE(relay.call("status", Json::object()).ok());
  // The keys are out of order on purpose. The expected line sorts them at both levels, writes 1e3
  // as 1000.0 because it is a floating-point number, keeps -4 an integer and leaves é unescaped.
  Json params = Json::parse(R"({"z":1,"a":{"y":[2.5,1e3,-4],"b":"é\"x"},"m":null})");
  ASSERT_TRUE(relay.call("setLive", params).ok());
  ASSERT_TRUE(relay.call("status", Json::array({1, 2})).ok());
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], R"({"id":0,"jsonrpc":"2.0","method":"status","params":{}})");
  EXPECT_EQ(
      seen[1],
      R"({"id":1,"jsonrpc":"2.0","method":"setLive","params":{"a":{"b":"é\"x","y":[2.5,1000.0,-4]},"m":null,"z":1}})");
  EXPECT_EQ(seen[2], R"({"id":2,"jsonrpc":"2.0","method":"status","params":[1,2]})");
  EXPECT_EQ(fake.connections(), 1);  // one connection serves every call
}

TEST_F(RelayClientTest, RepliesAreReadByTheirErrorAndResultMembersOnly) {
  struct Case {
    std::string reply;
    bool ok;
    std::string expect;  // the answer's JSON, or the error text
  } cases[] = {
      {R"({"id":7,"jsonrpc":"2.0","result":true})", true, "true"},  // ids are not compared
      {R"({"id":0,"jsonrpc":"2.0","result":{"state":"running"}})", true, R"({"state":"running"})"},
      {R"({"id":0,"jsonrpc":"2.0"})", true, "null"},
      {R"([1,2])", true, "null"},
      {R"({"error":{"code":-32601,"message":"unknown method nope"},"id":0})", false,
       "unknown method nope"},
      {R"({"error":{"code":-32000},"id":0})", false, "relay error"},
      {R"({"error":{"message":5},"result":1})", false, "relay error"},
      {"{\"result\":1}\r", true, "1"},
  };
  // The callback reads this by reference, so it is declared before the fake and changed only
  // between calls, when no request is under way.
  std::string next;
  FakeRelay fake(path(), [&](const std::string&, int) { return FakeAction::reply(next); });
  Relay relay;
  for (const Case& c : cases) {
    next = c.reply;
    Outcome<Json> o = relay.call("x", Json::object());
    ASSERT_EQ(o.ok(), c.ok) << c.reply;
    // A reply with neither member, or one that is not an object, succeeds with null. An error
    // member wins over a result, and a message that is no string falls back to the general text.
    EXPECT_EQ(o.ok() ? o.value().dump() : o.error(), c.expect) << c.reply;
  }
  EXPECT_EQ(fake.connections(), 1);
}

TEST_F(RelayClientTest, BadJsonKeepsTheConnection) {
  // The index i counts requests over the life of the fake, not per connection, so 0 means the
  // first request it ever read.
  FakeRelay fake(path(), [](const std::string&, int i) {
    return FakeAction::reply(i == 0 ? "not json" : kTrue);
  });
  Relay relay;
  Outcome<Json> bad = relay.call("status", Json::object());
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 is a test for a prefix. The parser's own words after it
  // are not fixed, only that there are some.
  EXPECT_EQ(bad.error().rfind("bad reply: ", 0), 0u) << bad.error();
  EXPECT_GT(bad.error().size(), std::string("bad reply: ").size());
  EXPECT_TRUE(relay.call("status", Json::object()).ok());
  EXPECT_EQ(fake.connections(), 1);
}

TEST_F(RelayClientTest, NoRelayFailsAfterTheConnectWindowWithoutSecondAttempt) {
  Relay relay;
  auto start = std::chrono::steady_clock::now();
  Outcome<Json> o = relay.call("status", Json::object());
  auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "relay not running (No such file or directory (os error 2))");
  EXPECT_GE(spent, 450ms);  // it kept trying for the whole window (a lower bound, not a speed)
  EXPECT_LT(spent, 5s);     // and did not start a second window per attempt
}

TEST_F(RelayClientTest, ARelayThatAppearsWithinTheWindowIsReached) {
  // Declared before the thread that fills it, and read by nobody until the join, so the pointer
  // needs no lock.
  std::unique_ptr<FakeRelay> fake;
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    fake = std::make_unique<FakeRelay>(path());
  });
  Relay relay;
  Outcome<Json> o = relay.call("status", Json::object());
  later.join();
  EXPECT_TRUE(o.ok()) << o.error();
}

// Takes the fake relay's only client slot: connected and answered once, so it is surely held.
ipc::Connection holdTheSlot(const std::string& path) {
  ipc::ConnectResult c = ipc::connect(path);
  EXPECT_EQ(c.status, ipc::ConnectStatus::Ok);
  // A successful connect alone may only mean that the connection is queued. The answer proves that
  // the fake has accepted it and given it the slot.
  EXPECT_TRUE(c.connection.writeAll("{\"id\":99}\n", ipc::Wait::within(5s)).ok());
  std::string line;
  ipc::LineReader reader;
  EXPECT_TRUE(reader.readLine(c.connection, line, 1 << 20, ipc::Wait::within(5s)).ok());
  // The move is spelled out because a member of a local object is not moved implicitly on return.
  return std::move(c.connection);
}

TEST_F(RelayClientTest, AllClientSlotsBusyFailsWithBusyText) {
  // Without a callback the fake answers true. The last argument limits it to one client at a time.
  FakeRelay fake(path(), nullptr, 1);
  ipc::Connection holder = holdTheSlot(path());
  Relay relay;
  auto start = std::chrono::steady_clock::now();
  Outcome<Json> o = relay.call("status", Json::object());
  auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "relay not running (Device or resource busy (os error 16))");
  EXPECT_GE(spent, 450ms);                // it kept trying for the whole window
  EXPECT_EQ(fake.requests().size(), 1u);  // only the holder's: the busy relay read nothing
}

TEST_F(RelayClientTest, ABusyRelayIsRetriedWithinTheWindow) {
  FakeRelay fake(path(), nullptr, 1);
  ipc::Connection holder = holdTheSlot(path());
  std::thread release([&] {
    std::this_thread::sleep_for(150ms);
    // The main thread leaves the holder alone until the join, so closing it from here does not
    // race.
    holder.close();
  });
  Relay relay;
  Outcome<Json> o = relay.call("status", Json::object());
  release.join();
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o.value(), true);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);  // the holder's, then the relay client's once, on its free slot
  // The id is still 0: tries that met a busy relay did not use up a number.
  EXPECT_EQ(seen[1], R"({"id":0,"jsonrpc":"2.0","method":"status","params":{}})");
}

TEST_F(RelayClientTest, TwoTriesWithTheSameLine) {
  // Closed on both attempts: the lost-connection text; the relay saw the same request twice.
  {
    FakeRelay fake(path(), [](const std::string&, int) { return FakeAction::close(); });
    Relay relay;
    Outcome<Json> o = relay.call("restartAudio", Json::object());
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), "relay connection lost (relay closed the pipe)");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Equal lines mean equal ids, so the id is chosen once per call and not once per attempt.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(fake.connections(), 2);
  }
  // Closed once, answered on the new connection.
  {
    FakeRelay fake(path(), [](const std::string&, int i) {
      return i == 0 ? FakeAction::close() : FakeAction::reply(kTrue);
    });
    Relay relay;
    EXPECT_TRUE(relay.call("status", Json::object()).ok());
    EXPECT_EQ(fake.requests().size(), 2u);
  }
  // Invalid UTF-8 counts as a failed read.
  {
    // The byte 0xFF can't occur in UTF-8. The fake sends it on each attempt, so the second try
    // fails as well and its text is what the caller gets.
    FakeRelay fake(
        path(), [](const std::string&, int) { return FakeAction::raw("{\"result\":\"\xff\"}\n"); });
    Relay relay;
    Outcome<Json> o = relay.call("status", Json::object());
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), "relay connection lost (stream did not contain valid UTF-8)");
  }
  // The end of data after some bytes gives those bytes as the line.
  {
    FakeRelay fake(path(), [](const std::string&, int) {
      // No newline follows, so the end of the stream completes the line. A close without any bytes
      // counts as a lost connection instead.
      return FakeAction::rawThenClose(R"({"result":42})");
    });
    Relay relay;
    Outcome<Json> o = relay.call("status", Json::object());
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o.value(), 42);
  }
}

TEST_F(RelayClientTest, ARelayRestartedBetweenCallsIsReconnectedWithinOneCall) {
  Relay relay;
  {
    FakeRelay first(path());
    ASSERT_TRUE(relay.call("status", Json::object()).ok());
  }
  {
    // The client still holds its connection to the first fake. Its first attempt fails on that,
    // and the second one reaches this fake, which therefore sees a single request.
    FakeRelay second(path());
    Outcome<Json> o = relay.call("status", Json::object());
    EXPECT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(second.requests().size(), 1u);
  }
  Outcome<Json> gone = relay.call("status", Json::object());
  ASSERT_FALSE(gone.ok());
  // Only the start is compared, which leaves the system's reason in the brackets open.
  EXPECT_EQ(gone.error().rfind("relay not running (", 0), 0u) << gone.error();
}

TEST_F(RelayClientTest, ReplyTimeoutFailsOnceAndTheNextCallReconnects) {
  // The default is checked here by value, since the rest of the test runs with 300 ms.
  EXPECT_EQ(RelayTimings{}.replyTimeout, 10s);
  FakeRelay fake(path(), [](const std::string&, int i) {
    return i == 0 ? FakeAction::hang() : FakeAction::reply(kTrue);
  });
  Relay relay(path(), quick());
  Outcome<Json> o = relay.call("status", Json::object());
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "relay did not answer within 300 ms");
  EXPECT_EQ(fake.requests().size(), 1u);  // not sent again
  Outcome<Json> next = relay.call("status", Json::object());
  EXPECT_TRUE(next.ok()) << next.error();
  // Dropping it matters because ids are not compared: a late reply on the old connection would be
  // taken as the answer to the next call.
  EXPECT_EQ(fake.connections(), 2);  // the hung connection was dropped
}

TEST_F(RelayClientTest, EnsureAnswersRunningWithoutStartingAnything) {
  FakeRelay fake(path());
  std::string marker = runtime_.path() + "/started";
  ::setenv("OVX_RELAY_EXE", script("relay", "touch " + marker).c_str(), 1);
  Relay relay(path(), quick());
  Outcome<std::string> o = relay.ensure({"--shared"});
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o.value(), "running");
  EXPECT_FALSE(relay.hasChild());
  // Gives a script started by mistake time to create the marker before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::ifstream(marker).good());
}

TEST_F(RelayClientTest, EnsureStartsTheRelayWithServeAndItsArgumentsThenShutdownEndsIt) {
  // The script prints one argument per line, so "Head phones" on a single line shows that it was
  // passed whole. Its exec replaces the shell with sleep, so ending the child leaves no second
  // process behind.
  std::string argsFile = runtime_.path() + "/args";
  // The stand-in relay records its arguments and ignores `shutdown`; the test serves its socket.
  ::setenv("OVX_RELAY_EXE",
           script("relay", "printf '%s\\n' \"$@\" > " + argsFile + "\nexec sleep 30").c_str(), 1);
  std::unique_ptr<FakeRelay> fake;
  std::thread serveLater([&] {
    // The 400 ms exceed the 100 ms connect window, so ensure finds no relay and has to start one.
    // They also leave over a second of the ensure window for the fake to be found.
    std::this_thread::sleep_for(400ms);  // after the first `status` has failed
    fake = std::make_unique<FakeRelay>(path());
  });
  Relay relay(path(), quick());
  Outcome<std::string> o = relay.ensure({"--output", "Head phones", "--target-ms", "5"});
  serveLater.join();
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o.value(), "started");
  EXPECT_TRUE(relay.hasChild());
  EXPECT_EQ(fileText(argsFile), "--serve\n--output\nHead phones\n--target-ms\n5\n");

  relay.shutdown();  // sends `shutdown`, then ends the process that ignores it
  EXPECT_FALSE(relay.hasChild());
  auto seen = fake->requests();
  ASSERT_FALSE(seen.empty());
  // Only the last request is examined, because the status calls made by ensure come before it.
  EXPECT_NE(seen.back().find(R"("method":"shutdown")"), std::string::npos);
  relay.shutdown();  // nothing left to stop: sends nothing
  EXPECT_EQ(fake->requests().size(), seen.size());
}

TEST_F(RelayClientTest, EnsureErrorTexts) {
  {
    ::setenv("OVX_RELAY_EXE", (runtime_.path() + "/missing-relay").c_str(), 1);
    // The program can't be executed at all, so the error names its path and the system's reason.
    Relay relay(path(), quick());
    Outcome<std::string> o = relay.ensure({});
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), "cannot start " + runtime_.path() +
                             "/missing-relay: No such file or directory (os error 2)");
  }
  {
    ::setenv("OVX_RELAY_EXE", script("bad-relay", "exit 2").c_str(), 1);
    Relay relay(path(), quick());
    Outcome<std::string> o = relay.ensure({"--bogus"});
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), "relay exited at startup (exit code: 2)");
    // The script has already exited, so this tells that the client still keeps a child, not that
    // the process is alive.
    EXPECT_TRUE(relay.hasChild());
  }
  {
    ::setenv("OVX_RELAY_EXE", script("mute-relay", "exec sleep 30").c_str(), 1);
    // This script stays alive but never opens the socket, so ensure has to wait out its window.
    Relay relay(path(), quick());
    Outcome<std::string> o = relay.ensure({});
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), "relay did not answer within 5 s");
    EXPECT_TRUE(relay.hasChild());
    relay.shutdown();  // ends the silent process
    EXPECT_FALSE(relay.hasChild());
  }
}

TEST(ExitStatusText, CodesAndSignals) {
  // The argument is a raw wait status: the exit code sits in the second byte, so 2 << 8 (512)
  // means exit code 2, while a signal number sits in the low bits, so a plain 9 means killed by
  // signal 9.
  EXPECT_EQ(exitStatusText(2 << 8), "exit code: 2");
  EXPECT_EQ(exitStatusText(0), "exit code: 0");
  EXPECT_EQ(exitStatusText(9), "signal: 9 (SIGKILL)");
}

// There is no fixture here, so the test clears the variable itself. A path from the environment is
// returned even though no such file exists.
TEST(FindRelayExe, EnvironmentWinsUnchecked) {
  ::setenv("OVX_RELAY_EXE", "/no/such/relay", 1);
  EXPECT_EQ(find_relay_exe(), std::optional<std::string>("/no/such/relay"));
  ::unsetenv("OVX_RELAY_EXE");
  std::optional<std::string> found = find_relay_exe();
  // Whether the program has been built is unknown here, so finding nothing is accepted too. If
  // something is found, it must be the one in the build folder.
  if (found) {
    EXPECT_EQ(*found, std::string(KORVANE_BUILD_DIR) + "/relay/ovx_relay");
  }
}

TEST_F(RelayClientTest, RestartAudioWorkerAsksOnceAndReportsNothing) {
  FakeRelay fake(path(), [](const std::string&, int) {
    // An error reply is still an answer, so unlike a lost connection it must not lead to a second
    // request.
    return FakeAction::reply(R"({"error":{"code":-32000,"message":"no device"}})");
  });
  auto relay = std::make_shared<Relay>();
  std::thread worker(restart_audio_worker, relay);
  worker.join();
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"({"id":0,"jsonrpc":"2.0","method":"restartAudio","params":{}})");
}

TEST_F(RelayClientTest, NoRelayProgramAndPoisonedLockTexts) {
  // The third argument replaces the search for the program, so the result does not depend on the
  // environment or the build folder.
  Relay relay(path(), quick(), [] { return std::optional<std::string>(); });
  Outcome<std::string> o = relay.ensure({});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "ovx_relay not found (build the relay or set OVX_RELAY_EXE)");

  // Created only after ensure has failed, since a listening relay would have made it answer
  // "running". It then shows that a poisoned client sends nothing even when a relay is there.
  FakeRelay fake(path());
  relay.poisonConnectionForTest();
  Outcome<Json> c = relay.call("status", Json::object());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "relay lock poisoned");
  EXPECT_TRUE(fake.requests().empty());
}
