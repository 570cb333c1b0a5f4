#pragma once
// A plain test client of the relay's control socket: raw writes, reads of reply lines with a
// time limit, and one-call helpers.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ipc/local_socket.h"

class RpcClient {
 public:
  // Connects to path, retrying while it is missing or busy for up to `patience`.
  explicit RpcClient(const std::string& path,
                     std::chrono::milliseconds patience = std::chrono::milliseconds(5000));
  bool connected() const { return connection_.isOpen(); }

  bool send(const std::string& bytes);
  // The next reply line without its LF; nothing on timeout or when the server closed.
  std::optional<std::string> readLine(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // True when the server closes the connection within timeout without sending anything more.
  bool closedWithoutMore(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  void closeWriting();

  // Sends {"id":N,"jsonrpc":"2.0","method":M,"params":P} and answers the parsed reply
  // (null when none came).
  nlohmann::json call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object());

 private:
  korvane::ipc::Connection connection_;
  korvane::ipc::LineReader reader_;
  int nextId_ = 0;
};
