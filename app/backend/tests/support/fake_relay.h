#pragma once
// A scripted stand-in for the relay's socket service, for tests: records every request line and
// answers each with what the test's responder says.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/local_socket.h"

namespace korvane::testing {

struct FakeAction {
  enum class Kind { Reply, Close, Hang, RawBytes, RawThenClose };
  Kind kind = Kind::Reply;
  std::string text;  // Reply: the line without LF; RawBytes: bytes written as they are

  static FakeAction reply(std::string line) { return {Kind::Reply, std::move(line)}; }
  static FakeAction close() { return {Kind::Close, {}}; }
  static FakeAction hang() { return {Kind::Hang, {}}; }
  static FakeAction raw(std::string bytes) { return {Kind::RawBytes, std::move(bytes)}; }
  static FakeAction rawThenClose(std::string bytes) {
    return {Kind::RawThenClose, std::move(bytes)};
  }
};

class FakeRelay {
 public:
  using Responder = std::function<FakeAction(const std::string& line, int index)>;

  // Serves `path` (which must not be served yet); the default responder answers {"result":true}.
  explicit FakeRelay(std::string path, Responder responder = nullptr, int maxClients = 8);
  ~FakeRelay();

  std::vector<std::string> requests();
  int connections() const { return connections_.load(); }
  // How many requests were being handled at the same time, at most.
  int maxConcurrent() const { return maxConcurrent_.load(); }
  void setResponder(Responder responder);

 private:
  void serve(ipc::Connection connection);

  std::unique_ptr<ipc::Server> server_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Responder responder_;
  std::vector<std::string> requests_;
  std::atomic<int> connections_{0};
  std::atomic<int> busy_{0};
  std::atomic<int> maxConcurrent_{0};
  std::thread acceptor_;
  std::vector<std::thread> clients_;
};

// Makes a private XDG_RUNTIME_DIR for the test's sockets and removes it afterwards.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir();
  ~PrivateRuntimeDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

}  // namespace korvane::testing
