// The control channel's framing and protocol over a real socket, with a small method table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/temp_dir.h"
#include "relay/json_rpc.h"
#include "relay/pipe_server.h"
#include "relay/tests/support/rpc_client.h"

namespace korvane::relay {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// echo answers its params; fail raises a standard exception; refuse raises the method's own
// error; badText answers text that is not valid UTF-8; slow waits until released.
json testMethods(const std::string& method, const json& params, std::atomic<bool>* release) {
  if (method == "echo") return params;
  if (method == "fail") return params.at("missing");
  if (method == "typed") return params.at("n").get<double>();
  if (method == "refuse") throw RpcError(kServerError, "no \xc3\xa9 today");
  if (method == "badText") return std::string("\xff\xfe");
  if (method == "slow") {
    while (release && !release->load()) std::this_thread::sleep_for(5ms);
    return true;
  }
  throw RpcError(kMethodNotFound, "unknown method " + method);
}

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) oldRuntime_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    ASSERT_EQ(server_.start([this](const std::string& line) {
      return handleRequestLine(line, [this](const std::string& m, const json& p) {
        return testMethods(m, p, &release_);
      });
    }),
              PipeServer::StartResult::Started);
  }
  void TearDown() override {
    release_ = true;
    server_.stop();
    if (oldRuntime_.empty())
      ::unsetenv("XDG_RUNTIME_DIR");
    else
      ::setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
  }

  TempDir dir_;
  std::string oldRuntime_;
  std::atomic<bool> release_{false};
  PipeServer server_;
};

}  // namespace

TEST_F(PipeServerTest, ServesAtTheUsersSocketAndOnlyOnce) {
  EXPECT_EQ(server_.path(), (dir_.path() / "korvane-relay").string());
  PipeServer second;
  EXPECT_EQ(second.start([](const std::string&) { return std::string(); }),
            PipeServer::StartResult::AlreadyServing);
  RpcClient client(server_.path());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.call("echo", {{"a", 1}})["result"], json({{"a", 1}}));
}

TEST_F(PipeServerTest, ExactReplyBytes) {
  RpcClient client(server_.path());
  ASSERT_TRUE(client.connected());
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {R"({"id":3,"jsonrpc":"2.0","method":"echo","params":true})",
       R"({"id":3,"jsonrpc":"2.0","result":true})"},
      {R"({"method":"refuse","id":"x"})",
       "{\"error\":{\"code\":-32000,\"message\":\"no \xc3\xa9 today\"},\"id\":\"x\",\"jsonrpc\":\"2.0\"}"},
      {R"({"id":5,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"unknown method nope"},"id":5,"jsonrpc":"2.0"})"},
      {R"({})",
       R"({"error":{"code":-32601,"message":"unknown method "},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":7, "method":"x")",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"echo"} {"id":2})",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"id\":1,\"method\":\"echo\",\"params\":\"\xc3\x28\"}",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"echo","params":{"z":1.0,"a":[2,0.1],"m":"\u00e9"}})",
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"a\":[2,0.1],\"m\":\"\xc3\xa9\",\"z\":1.0}}"},
      {R"({"id":2,"method":"echo"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":[1,{"b":2}],"method":"echo","params":null})",
       R"({"id":[1,{"b":2}],"jsonrpc":"2.0","result":null})"},
      {R"({"id":4,"method":"typed","params":{"n":"7"}})",
       R"({"error":{"code":-32602,"message":"bad params: [json.exception.type_error.302] type must be number, but is string"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"badText"})",
       R"({"error":{"code":-32602,"message":"bad params: [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"},"id":6,"jsonrpc":"2.0"})"},
      {R"([1,2])",
       R"({"error":{"code":-32600,"message":"invalid request: not a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":5})",
       R"({"error":{"code":-32600,"message":"invalid request: method must be a string"},"id":8,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send(c.request + "\n"));
    auto reply = client.readLine();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(*reply, c.reply) << c.request;
  }
}

TEST_F(PipeServerTest, DeepNestingIsRefusedAndTheServerGoesOn) {
  RpcClient client(server_.path());
  ASSERT_TRUE(client.connected());
  std::string deep = "{\"id\":1,\"method\":\"echo\",\"params\":" + std::string(500000, '[') +
                     std::string(500000, ']') + "}\n";
  ASSERT_TRUE(client.send(deep));
  auto reply = client.readLine();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["error"]["code"], kParseError);
  // Brackets inside strings do not count; 64 levels are still accepted.
  std::string ok = std::string(63, '[') + "\"[[[[\\\"{{{{\"" + std::string(63, ']');
  ASSERT_TRUE(client.send("{\"id\":2,\"method\":\"echo\",\"params\":" + ok + "}\n"));
  reply = client.readLine();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["result"], json::parse(ok));
}

TEST_F(PipeServerTest, LineFraming) {
  RpcClient client(server_.path());
  ASSERT_TRUE(client.connected());
  // Two requests in one write, a CR LF end, an empty line and a lone CR (no reply for those).
  ASSERT_TRUE(
      client.send("{\"id\":1,\"method\":\"echo\"}\n\n\r\n{\"id\":2,\"method\":\"echo\"}\r\n"));
  EXPECT_EQ(json::parse(*client.readLine())["id"], 1);
  EXPECT_EQ(json::parse(*client.readLine())["id"], 2);
  // A request split over several writes gets its reply once the line feed arrives.
  ASSERT_TRUE(client.send("{\"id\":3,"));
  EXPECT_FALSE(client.readLine(150ms));
  ASSERT_TRUE(client.send("\"method\":\"echo\"}"));
  ASSERT_TRUE(client.send("\n"));
  EXPECT_EQ(json::parse(*client.readLine())["id"], 3);
  // A last request without a line feed, then the client closes its end: no reply.
  ASSERT_TRUE(client.send("{\"id\":4,\"method\":\"echo\"}"));
  client.closeWriting();
  EXPECT_TRUE(client.closedWithoutMore());
}

TEST_F(PipeServerTest, OverlongLineEndsOnlyThatClientAfterItsCompleteLines) {
  RpcClient client(server_.path());
  RpcClient other(server_.path());
  ASSERT_TRUE(client.connected() && other.connected());
  std::string bytes = "{\"id\":1,\"method\":\"echo\"}\n" + std::string(kMaxRequestLine + 10, ' ');
  ASSERT_TRUE(client.send(bytes));
  auto first = client.readLine();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first)["id"], 1);
  EXPECT_TRUE(client.closedWithoutMore());
  EXPECT_EQ(other.call("echo")["result"], json::object());
  // Exactly the limit without a line feed is still one request.
  RpcClient third(server_.path());
  std::string padded = "{\"id\":9,\"method\":\"echo\"}";
  padded += std::string(kMaxRequestLine - padded.size(), ' ');
  ASSERT_TRUE(third.send(padded + "\n"));
  auto reply = third.readLine();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["id"], 9);
}

// A plain client (any script or tool) that knows nothing but the socket path and the line format.
struct PlainClient {
  explicit PlainClient(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~PlainClient() { ::close(fd); }
  bool send(const std::string& bytes) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) error = errno;
    return n == static_cast<ssize_t>(bytes.size());
  }
  // Everything up to and including the first LF, byte by byte as it arrives. On an end without
  // any byte, `error` holds the errno of the failed read (0 for a plain end of data).
  std::string firstLine() {
    std::string got;
    char c = 0;
    for (;;) {
      ssize_t n = ::recv(fd, &c, 1, 0);
      if (n <= 0) {
        error = n < 0 ? errno : 0;
        return got;
      }
      got += c;
      if (c == '\n') return got;
    }
  }
  int fd = -1;
  bool connected = false;
  int error = 0;
};

TEST_F(PipeServerTest, APlainClientReadsTheJsonReplyAsItsFirstBytes) {
  PlainClient plain(server_.path());
  ASSERT_TRUE(plain.connected);
  ASSERT_TRUE(plain.send("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[7]}\n"));
  EXPECT_EQ(plain.firstLine(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":[7]}\n");
  ASSERT_TRUE(plain.send("{\"id\":2,\"method\":\"echo\"}\n"));
  EXPECT_EQ(plain.firstLine(), "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(PipeServerTest, EightClientsAtATimeTheNinthIsClosedUnreadUntilOneLeaves) {
  std::vector<std::unique_ptr<RpcClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<RpcClient>(server_.path()));
    ASSERT_TRUE(clients.back()->call("echo").contains("result")) << i;  // holds a slot now
  }
  // The ninth is accepted and closed before any byte, its request unread.
  {
    PlainClient ninth(server_.path());
    ASSERT_TRUE(ninth.connected);
    // Closed before the send (the send fails) or after it (the request is left unread).
    if (ninth.send("{\"id\":9,\"method\":\"echo\"}\n")) {
      EXPECT_EQ(ninth.firstLine(), "");
      EXPECT_EQ(ninth.error, ECONNRESET);
    } else {
      EXPECT_EQ(ninth.error, EPIPE);
    }
  }
  // The platform client sees the same as a request that came back unread.
  {
    korvane::ipc::ConnectResult c = korvane::ipc::connect(server_.path());
    ASSERT_EQ(c.status, korvane::ipc::ConnectStatus::Ok);
    korvane::ipc::IoResult w = c.connection.writeAll("{\"id\":1,\"method\":\"echo\"}\n");
    std::string line;
    korvane::ipc::LineReader reader;
    korvane::ipc::IoResult r =
        w.ok() ? reader.readLine(c.connection, line, 1 << 20, korvane::ipc::Wait::within(5s)) : w;
    EXPECT_TRUE(korvane::ipc::closedUnread(r)) << static_cast<int>(r.status) << " " << r.error;
  }
  clients.front().reset();
  // A client that calls while the slot is being freed retries the busy server within its patience.
  RpcClient later(server_.path());
  EXPECT_EQ(later.call("echo")["result"], json::object());
  for (size_t i = 1; i < clients.size(); ++i)
    EXPECT_TRUE(clients[i]->call("echo").contains("result")) << i;
}

TEST_F(PipeServerTest, OneRequestAtATimeAcrossClients) {
  RpcClient a(server_.path());
  RpcClient b(server_.path());
  ASSERT_TRUE(a.connected() && b.connected());
  ASSERT_TRUE(a.send("{\"id\":1,\"method\":\"slow\"}\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(b.send("{\"id\":2,\"method\":\"echo\"}\n"));
  // b's request waits for a's to finish.
  EXPECT_FALSE(b.readLine(200ms));
  release_ = true;
  EXPECT_EQ(json::parse(*a.readLine())["id"], 1);
  EXPECT_EQ(json::parse(*b.readLine())["id"], 2);
}

TEST_F(PipeServerTest, StopEndsClientsEvenOneThatNeverReads) {
  RpcClient reader(server_.path());
  RpcClient stuck(server_.path());
  ASSERT_TRUE(reader.connected() && stuck.connected());
  // Fill the stuck client's socket with replies it never reads.
  std::string big =
      "{\"id\":1,\"method\":\"echo\",\"params\":\"" + std::string(60000, 'x') + "\"}\n";
  std::string burst;
  for (int i = 0; i < 40; ++i) burst += big;
  std::thread writer([&] { stuck.send(burst); });
  std::this_thread::sleep_for(300ms);
  server_.stop();
  writer.join();
  EXPECT_TRUE(reader.closedWithoutMore());
  EXPECT_FALSE(korvane::ipc::connect(server_.path()).connection.isOpen());
  server_.stop();  // a second stop does nothing
}

}  // namespace korvane::relay
