#include "platform/ipc/local_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace korvane::ipc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) oldRuntime_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (oldRuntime_)
      ::setenv("XDG_RUNTIME_DIR", oldRuntime_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir_);
  }
  std::string path() const { return socketPath("test-relay"); }

  std::string dir_;
  std::optional<std::string> oldRuntime_;
};

std::unique_ptr<Server> mustListen(const std::string& p, int max = Server::kDefaultMaxClients) {
  ListenResult r = Server::listen(p, max);
  EXPECT_EQ(r.status, ListenStatus::Ok) << systemErrorText(r.error);
  return std::move(r.server);
}

// Accepts on a thread until stopped, keeping every connection open.
struct AcceptingThread {
  explicit AcceptingThread(Server& s) : server(s) {
    thread = std::thread([this] {
      for (;;) {
        AcceptResult a = server.accept(Wait::whileRunning(&stop));
        if (a.status != AcceptStatus::Ok) return;
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back(std::move(a.connection));
      }
    });
  }
  ~AcceptingThread() {
    stop = true;
    thread.join();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return kept.size();
  }
  void dropFirst() {
    std::lock_guard<std::mutex> lock(mutex);
    kept.erase(kept.begin());
  }
  Server& server;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<Connection> kept;
  std::thread thread;
};

}  // namespace

TEST(SocketPathRule, RuntimeFolderElseUserFolderInTmp) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  std::string fallback = "/tmp/korvane-" + std::to_string(::geteuid()) + "/korvane-relay";
  struct Case {
    const char* runtime;
    std::string expect;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/korvane-relay"},
      {"/run/user/1000/", "/run/user/1000/korvane-relay"},
      {nullptr, fallback},
      {"", fallback},
      {"relative/dir", fallback},
  };
  for (const Case& c : cases) {
    if (c.runtime)
      ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(socketPath("korvane-relay"), c.expect) << (c.runtime ? c.runtime : "(unset)");
  }
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SystemErrorText, MessageAndCode) {
  EXPECT_EQ(systemErrorText(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(systemErrorText(EBUSY), "Device or resource busy (os error 16)");
}

TEST_F(LocalSocketTest, OneServerPerPathModeAndCleanup) {
  std::string p = path();
  {
    auto server = mustListen(p);
    AcceptingThread acceptor(*server);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(server->path(), p);

    ListenResult second = Server::listen(p);
    EXPECT_EQ(second.status, ListenStatus::AlreadyServing);
    EXPECT_EQ(second.server, nullptr);
    // The second attempt did not disturb the first server's socket.
    ConnectResult c = connect(p);
    EXPECT_EQ(c.status, ConnectStatus::Ok) << systemErrorText(c.error);
  }
  // A server that ends leaves neither its socket nor its lock file.
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(p + ".lock"));
  auto again = mustListen(p);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(Server::listen(p).status, ListenStatus::AlreadyServing);
}

// A lock taken on a lock file that its server removed on the way out counts for nothing: the
// next server locks the file at the path, so two servers never hold one path.
TEST_F(LocalSocketTest, ALockOnARemovedLockFileIsTakenAgain) {
  std::string p = path();
  int stale = ::open((p + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(stale, 0);
  ::unlink((p + ".lock").c_str());  // as an ending server does, after this one opened it
  auto first = mustListen(p);
  ASSERT_EQ(::flock(stale, LOCK_EX | LOCK_NB), 0);  // the removed file's lock is free...
  EXPECT_EQ(Server::listen(p).status, ListenStatus::AlreadyServing);  // ...the path's is not
  ::close(stale);
}

TEST_F(LocalSocketTest, StaleSocketIsReplacedOtherFilesAreNot) {
  std::string p = path();
  // A socket file left behind by a server that died without cleaning up.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ConnectResult before = connect(p);
  EXPECT_EQ(before.status, ConnectStatus::NotFound);
  EXPECT_EQ(before.error, ECONNREFUSED);
  {
    auto server = mustListen(p);
    AcceptingThread acceptor(*server);
    EXPECT_EQ(connect(p).status, ConnectStatus::Ok);
  }

  std::string file = dir_ + "/plain-file";
  std::ofstream(file) << "keep me";
  ListenResult r = Server::listen(file);
  EXPECT_EQ(r.status, ListenStatus::Failed);
  EXPECT_EQ(r.error, EEXIST);
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(LocalSocketTest, ConnectWithoutServerAndOverlongPath) {
  ConnectResult r = connect(path());
  EXPECT_EQ(r.status, ConnectStatus::NotFound);
  EXPECT_EQ(r.error, ENOENT);
  std::string longPath = dir_ + "/" + std::string(200, 'x');
  EXPECT_EQ(connect(longPath).error, ENAMETOOLONG);
  EXPECT_EQ(Server::listen(longPath).error, ENAMETOOLONG);
}

namespace {

// What a client sees of its first request: the reply, or the server closing without reading it.
IoResult firstExchange(Connection& c, std::chrono::milliseconds wait) {
  IoResult w = c.writeAll("request\n", Wait::within(wait));
  if (!w.ok()) return w;
  char byte = 0;
  std::size_t n = 0;
  return c.readSome(&byte, 1, n, Wait::within(wait));
}

bool waitForActive(Server& server, int count) {
  for (int i = 0; i < 500 && server.activeClients() != count; ++i)
    std::this_thread::sleep_for(10ms);
  return server.activeClients() == count;
}

}  // namespace

TEST_F(LocalSocketTest, EightClientsThenBusyUntilOneLeaves) {
  auto server = mustListen(path());
  AcceptingThread acceptor(*server);
  std::vector<Connection> clients;
  for (int i = 0; i < 8; ++i) {
    ConnectResult c = connect(path());
    ASSERT_EQ(c.status, ConnectStatus::Ok) << i << ": " << systemErrorText(c.error);
    clients.push_back(std::move(c.connection));
  }
  ASSERT_TRUE(waitForActive(*server, 8));
  // The ninth connects, but is closed before anything is read or written: busy.
  ConnectResult ninth = connect(path());
  ASSERT_EQ(ninth.status, ConnectStatus::Ok);
  IoResult r = firstExchange(ninth.connection, 5s);
  EXPECT_TRUE(closedUnread(r)) << static_cast<int>(r.status) << " " << r.error;
  EXPECT_EQ(server->activeClients(), 8);

  acceptor.dropFirst();  // the server closes one client's connection: its slot is free again
  EXPECT_EQ(server->activeClients(), 7);
  ConnectResult later = connect(path());
  ASSERT_EQ(later.status, ConnectStatus::Ok) << systemErrorText(later.error);
  // Held, not closed: the test's server never answers, so the read waits out its time.
  EXPECT_EQ(firstExchange(later.connection, 200ms).status, IoStatus::TimedOut);
  EXPECT_TRUE(waitForActive(*server, 8));
}

TEST_F(LocalSocketTest, LineReadingFramesLimitsAndEnds) {
  auto server = mustListen(path());
  std::atomic<bool> stop{false};
  ConnectResult client = connect(path());
  Connection serverSide = server->accept(Wait::within(5s)).connection;
  ASSERT_EQ(client.status, ConnectStatus::Ok);
  ASSERT_TRUE(serverSide.isOpen());

  LineReader reader(8);  // a small buffer so that lines span several reads
  std::string line;
  ASSERT_TRUE(client.connection.writeAll("first\r\nsecond line is long\n\nthi").ok());
  EXPECT_TRUE(reader.readLine(serverSide, line, 100, Wait::within(2s)).ok());
  EXPECT_EQ(line, "first\r");
  EXPECT_TRUE(reader.readLine(serverSide, line, 100, Wait::within(2s)).ok());
  EXPECT_EQ(line, "second line is long");
  EXPECT_TRUE(reader.readLine(serverSide, line, 100, Wait::within(2s)).ok());
  EXPECT_EQ(line, "");
  // Only "thi" so far: the wait ends by its deadline, or by the stop flag.
  EXPECT_EQ(reader.readLine(serverSide, line, 100, Wait::within(50ms)).status, IoStatus::TimedOut);
  stop = true;
  Wait stopped = Wait::whileRunning(&stop);
  stopped.step = 10ms;
  EXPECT_EQ(reader.readLine(serverSide, line, 100, stopped).status, IoStatus::Stopped);

  reader.clear();
  ASSERT_TRUE(client.connection.writeAll(std::string(300, 'a')).ok());
  EXPECT_EQ(reader.readLine(serverSide, line, 100, Wait::within(2s)).status, IoStatus::TooLong);

  LineReader fresh;
  ASSERT_TRUE(client.connection.writeAll("\nlast words").ok());
  std::this_thread::sleep_for(20ms);
  client.connection.close();
  // Whatever is left of the long line ends at the first LF; then the unterminated rest at Eof.
  IoResult r = fresh.readLine(serverSide, line, 1000, Wait::within(2s));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(line, std::string(line.size(), 'a'));
  r = fresh.readLine(serverSide, line, 1000, Wait::within(2s));
  EXPECT_EQ(r.status, IoStatus::Eof);
  EXPECT_EQ(line, "last words");
  EXPECT_EQ(fresh.readLine(serverSide, line, 1000, Wait::within(2s)).status, IoStatus::Eof);
  EXPECT_EQ(line, "");
  // Writing to a closed peer fails instead of raising SIGPIPE.
  IoResult w;
  for (int i = 0; i < 100 && (w = serverSide.writeAll("x\n", Wait::within(1s))).ok(); ++i) {
  }
  EXPECT_EQ(w.status, IoStatus::Failed);
  EXPECT_EQ(w.error, EPIPE);
}

TEST_F(LocalSocketTest, AcceptEndsOnStopOrDeadline) {
  auto server = mustListen(path());
  EXPECT_EQ(server->accept(Wait::within(30ms)).status, AcceptStatus::TimedOut);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    stop = true;
  });
  Wait w = Wait::whileRunning(&stop);
  w.step = 10ms;
  EXPECT_EQ(server->accept(w).status, AcceptStatus::Stopped);
  setter.join();
}

TEST_F(LocalSocketTest, NothingPrecedesTheServersOwnBytes) {
  auto server = mustListen(path());
  // connect() does not wait for the server to accept: the request waits in the queue.
  ConnectResult client = connect(path());
  ASSERT_EQ(client.status, ConnectStatus::Ok) << systemErrorText(client.error);
  ASSERT_TRUE(client.connection.writeAll("ping\n", Wait::within(2s)).ok());
  AcceptResult a = server->accept(Wait::within(5s));
  ASSERT_EQ(a.status, AcceptStatus::Ok);
  LineReader reader;
  std::string line;
  ASSERT_TRUE(reader.readLine(a.connection, line, 100, Wait::within(2s)).ok());
  EXPECT_EQ(line, "ping");
  ASSERT_TRUE(a.connection.writeAll("pong\n", Wait::within(2s)).ok());
  // The client's first bytes are exactly what the server wrote.
  char got[16] = {};
  std::size_t n = 0;
  ASSERT_TRUE(client.connection.readSome(got, sizeof got, n, Wait::within(2s)).ok());
  EXPECT_EQ(std::string(got, n), "pong\n");
  // A server that read the request and then closed is a plain end of data, not "unread".
  a.connection.close();
  IoResult end = client.connection.readSome(got, sizeof got, n, Wait::within(2s));
  EXPECT_EQ(end.status, IoStatus::Eof);
  EXPECT_FALSE(closedUnread(end));
}

// The peer checks need a second user; only possible when the tests run as root.
TEST_F(LocalSocketTest, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  std::string p = path();
  {
    auto server = mustListen(p);
    AcceptingThread acceptor(*server);
    ::chmod(p.c_str(), 0666);  // let the other user reach the socket, so the peer check decides
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setuid(65534) != 0) ::_exit(10);
      // The server closes such a peer before reading from it.
      ConnectResult r = connect(p);
      if (r.status != ConnectStatus::Ok) ::_exit(0);
      ::_exit(closedUnread(firstExchange(r.connection, 2000ms)) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(acceptor.count(), 0u);
  }
  // A server that runs as another user is refused by the client.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(10);
    ListenResult r = Server::listen(dir_ + "/other");
    if (r.status != ListenStatus::Ok) ::_exit(11);
    ::chmod((dir_ + "/other").c_str(), 0666);
    char b = 1;
    (void)!::write(ready[1], &b, 1);
    AcceptResult a = r.server->accept(Wait::within(3s));
    ::sleep(1);
    ::_exit(a.status == AcceptStatus::Ok ? 0 : 12);
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ConnectResult r = connect(dir_ + "/other");
  EXPECT_EQ(r.status, ConnectStatus::Failed);
  EXPECT_EQ(r.error, EACCES);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}
