// The loopback server under clients that hold connections without finishing their requests or
// without reading their replies: the others are still answered, and every budget that fills
// answers 503 instead of dropping the connection.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/overlay/http_server.h"
#include "support/raw_http.h"

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Lets this process hold a few thousand sockets (the hostile clients and the server's side).
void allowManyDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t want = std::min<rlim_t>(limit.rlim_max, 8192);
  if (limit.rlim_cur < want) {
    limit.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int smallReceiveBuffer(int fd) {
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return fd;
}

class HttpLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { allowManyDescriptors(); }
  void TearDown() override {
    stopTrickle_ = true;
    if (trickler_.joinable()) trickler_.join();
    server_.reset();
    for (int fd : hostile_) ::close(fd);
  }
  void start(HttpServerOptions options = {}) {
    server_ = startLoopbackServer(overlay_, options);
    ASSERT_TRUE(server_);
    port_ = server_->port();
    overlay_.control->install([this](const std::string& cmd, const std::string&) {
      std::lock_guard<std::mutex> l(mutex_);
      commands_.push_back(cmd);
    });
    overlay_.live->publish(R"({"live":true})");
  }
  // Opens `count` connections of each hostile kind and keeps them so: silent; a head that grows
  // by a byte every half second and never ends; the same within the request line; an event
  // stream that is never read.
  void openHostile(int count) {
    for (int i = 0; i < count; ++i) {
      hostile_.push_back(connectLoopback(port_));
      int head = connectLoopback(port_);
      sendText(head, "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
      int line = connectLoopback(port_);
      sendText(line, "GET /state");
      int stream = smallReceiveBuffer(connectLoopback(port_));
      sendText(stream, "GET /events HTTP/1.1\r\n\r\n");
      hostile_.insert(hostile_.end(), {head, line, stream});
      std::lock_guard<std::mutex> l(mutex_);
      trickled_.insert(trickled_.end(), {head, line});
    }
    if (!trickler_.joinable()) {
      trickler_ = std::thread([this] {
        while (!stopTrickle_) {
          {
            std::lock_guard<std::mutex> l(mutex_);
            for (int fd : trickled_) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          for (int i = 0; i < 50 && !stopTrickle_; ++i) std::this_thread::sleep_for(10ms);
        }
      });
    }
  }
  bool waitFor(auto condition, std::chrono::milliseconds bound) {
    const auto deadline = Steady::now() + bound;
    while (!condition()) {
      if (Steady::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Ten `/state` and ten `/control` requests: each must get its proper answer. Answers the
  // slowest answer's time.
  Steady::duration shortRequestsAnswer() {
    Steady::duration slowest{};
    const std::string state =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"live\":true}";
    for (int i = 0; i < 10; ++i) {
      auto t0 = Steady::now();
      EXPECT_EQ(httpExchange(port_, "GET /state HTTP/1.1\r\n\r\n"), state) << i;
      auto t1 = Steady::now();
      EXPECT_EQ(
          httpExchange(port_, "POST /control?cmd=mute HTTP/1.1\r\nX-Korvane-Control: 1\r\n\r\n"),
          kReply204)
          << i;
      auto t2 = Steady::now();
      slowest = std::max({slowest, t1 - t0, t2 - t1});
    }
    std::lock_guard<std::mutex> l(mutex_);
    EXPECT_EQ(commands_.size(), 10u);
    commands_.clear();
    return slowest;
  }

  Overlay overlay_;
  std::unique_ptr<LoopbackServer> server_;
  std::uint16_t port_ = 0;
  std::vector<int> hostile_;
  std::mutex mutex_;
  std::vector<int> trickled_;
  std::atomic<bool> stopTrickle_{false};
  std::thread trickler_;
  std::vector<std::string> commands_;
};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// 64, then 1000 connections in all that the server's defaults would let stay open for long.
TEST_F(HttpLoadTest, HostileConnectionsDoNotLockOutStateAndControl) {
  start();
  const HttpServerOptions defaults;
  for (int total : {64, 1000}) {
    openHostile((total - static_cast<int>(hostile_.size())) / 4);
    Steady::duration slowest = shortRequestsAnswer();
    std::cout << "[ figure   ] " << hostile_.size() << " hostile connections: slowest /state or "
              << "/control answer " << ms(slowest) << " ms\n";
    // A generous bound, so that a loaded machine passes; the figure above is the measure.
    EXPECT_LT(slowest, 5s);

    // The budgets are never exceeded. In a flood beyond the head budget, the oldest unfinished
    // heads are pushed out, hostile streams among them; below it every stream is held.
    const int streams = static_cast<int>(hostile_.size()) / 4;
    if (streams < defaults.maxEventStreams) {
      EXPECT_TRUE(waitFor([&] { return server_->openEventStreams() == streams; }, 10s))
          << server_->openEventStreams() << " of " << streams;
    }
    EXPECT_LE(server_->openEventStreams(), defaults.maxEventStreams);
    EXPECT_LE(server_->pendingHeads(), defaults.maxPendingHeads);
    EXPECT_LE(server_->openConnections(), defaults.maxConnections);
    // A new event stream gets one while the budget has room, else a 503 (never a reset).
    int fd = connectLoopback(port_);
    sendText(fd, "GET /events HTTP/1.1\r\n\r\n");
    std::string got = readBytes(fd, kEventStreamHead.size(), 5s);
    EXPECT_TRUE(got == kEventStreamHead || got == kReply503) << got;
    if (streams < defaults.maxEventStreams) {
      EXPECT_EQ(got, kEventStreamHead);
    }
    ::close(fd);
  }
}

TEST_F(HttpLoadTest, FullBudgetsAnswer503AndKeepAReserveForShortRequests) {
  HttpServerOptions o;
  o.maxConnections = 6;
  o.maxEventStreams = 4;
  o.maxPendingHeads = 3;
  start(o);
  std::vector<int> streams;
  for (int i = 0; i < 4; ++i) {
    int fd = connectLoopback(port_);
    sendText(fd, "GET /events HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readBytes(fd, kEventStreamHead.size(), 5s), kEventStreamHead) << i;
    streams.push_back(fd);
  }
  // The fifth stream is refused with a 503; short requests still have their reserve.
  int fifth = connectLoopback(port_);
  sendText(fifth, "GET /events HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(readUntilClose(fifth, 5s, &closed), kReply503);
  EXPECT_TRUE(closed);
  ::close(fifth);
  EXPECT_EQ(shortRequestsAnswer() < 5s, true);

  // Unfinished heads: a new one beyond the budget pushes out the oldest, which gets a 503.
  std::vector<int> heads;
  for (int i = 0; i < 3; ++i) {
    heads.push_back(connectLoopback(port_));
    sendText(heads.back(), "GET /state HTTP/1.1\r\n");
    ASSERT_TRUE(waitFor([&] { return server_->pendingHeads() == i + 1; }, 5s)) << i;
  }
  int newest = connectLoopback(port_);
  sendText(newest, "GET /state HTTP/1.1\r\n");
  closed = false;
  EXPECT_EQ(readUntilClose(heads[0], 5s, &closed), kReply503);
  EXPECT_TRUE(closed);
  // The newest is still pending, and is answered once its head is complete.
  sendText(newest, "\r\n");
  EXPECT_NE(readUntilClose(newest, 5s).find("{\"live\":true}"), std::string::npos);
  for (int fd : streams) ::close(fd);
  for (int fd : heads) ::close(fd);
  ::close(newest);
}

TEST_F(HttpLoadTest, AHeadThatTricklesInIsClosedAtTheWholeHeadDeadline) {
  HttpServerOptions o;
  o.receiveTimeout = 2s;  // each byte comes well within this
  o.headTimeout = 500ms;
  start(o);
  int fd = connectLoopback(port_);
  sendText(fd, "GET /state HTTP/1.1\r\n");
  const auto begin = Steady::now();
  bool closed = false;
  std::string got;
  while (!closed && Steady::now() - begin < 20s) {
    sendText(fd, "X");
    got += readUntilClose(fd, 50ms, &closed);
  }
  EXPECT_TRUE(closed) << "the head was still being read after 20 s";
  EXPECT_EQ(got, "");  // closed without a reply
  EXPECT_GE(Steady::now() - begin, 400ms);
  ::close(fd);
}

TEST_F(HttpLoadTest, AClosedEventStreamFreesItsSlotWithoutWaitingForAWrite) {
  HttpServerOptions o;
  o.keepAliveInterval = 60s;  // no write would come for a minute
  start(o);
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    int fd = connectLoopback(port_);
    sendText(fd, "GET /events HTTP/1.1\r\n\r\n");
    // The head and the current text; then nothing until the next change.
    EXPECT_EQ(readBytes(fd, kEventStreamHead.size(), 5s), kEventStreamHead);
    EXPECT_EQ(readBytes(fd, 21, 5s), "data: {\"live\":true}\n\n");
    fds.push_back(fd);
  }
  ASSERT_TRUE(waitFor([&] { return server_->openEventStreams() == 3; }, 5s));
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(waitFor([&] { return server_->openConnections() == 0; }, 10s))
      << server_->openConnections() << " still open";
  EXPECT_EQ(server_->openEventStreams(), 0);
}
