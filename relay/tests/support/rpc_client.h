#pragma once
// A plain test client of the relay's control socket: raw writes, reads of reply lines with a
// time limit, and one-call helpers.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ipc/local_socket.h"

namespace korvane::relay {

class RpcClient {
 public:
  // Connects to path, retrying while it is missing for up to `patience`. Whether the server has
  // a client slot free shows at the first call, which retries a busy server for as long.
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
  // (null when none came). Before the first reply on a connection, a server that closes without
  // reading the request (no free slot) is connected to again, within the patience.
  nlohmann::json call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object());

 private:
  bool open();

  std::string path_;
  std::chrono::milliseconds patience_;
  bool answered_ = false;  // a reply came on this connection
  korvane::ipc::Connection connection_;
  korvane::ipc::LineReader reader_;
  int nextId_ = 0;
};

}  // namespace korvane::relay
