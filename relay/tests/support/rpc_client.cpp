/*
 * Talks JSON-RPC to the relay over a local socket, one line for each message. open() polls for a
 * connection until patience_ runs out and resets the per-connection state, while call() writes a
 * request, reads one line and may go back to open() as long as answered_ is false. readLine() sets
 * the same flag, so a reply read by hand also ends the retries on that connection.
 */
#include "relay/tests/support/rpc_client.h"

#include <sys/socket.h>

#include <thread>

namespace korvane::relay {

using namespace korvane::ipc;

RpcClient::RpcClient(const std::string& path, std::chrono::milliseconds patience)
    : path_(path), patience_(patience) {
  open();
}

bool RpcClient::open() {
  auto deadline = std::chrono::steady_clock::now() + patience_;
  // Bytes buffered from an earlier connection must not be taken for the start of a reply on the
  // new one.
  reader_.clear();
  answered_ = false;
  for (;;) {
    ConnectResult r = connect(path_);
    if (r.status == ConnectStatus::Ok) {
      connection_ = std::move(r.connection);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool RpcClient::send(const std::string& bytes) {
  return connection_.writeAll(bytes, Wait::within(std::chrono::milliseconds(5000))).ok();
}

std::optional<std::string> RpcClient::readLine(std::chrono::milliseconds timeout) {
  std::string line;
  IoResult r = reader_.readLine(connection_, line, 1 << 24, Wait::within(timeout));
  if (!r.ok()) return std::nullopt;
  answered_ = true;
  return line;
}

bool RpcClient::closedWithoutMore(std::chrono::milliseconds timeout) {
  std::string line;
  IoResult r = reader_.readLine(connection_, line, 1 << 24, Wait::within(timeout));
  // Any bytes that readLine() put in line before the end count as more output, so the answer is
  // then false.
  return r.status == IoStatus::Eof && line.empty();
}

void RpcClient::closeWriting() { ::shutdown(connection_.fd(), SHUT_WR); }

nlohmann::json RpcClient::call(const std::string& method, const nlohmann::json& params) {
  nlohmann::json request = {
      {"id", nextId_++}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  // Built once, so a retry repeats the same id.
  const std::string bytes = request.dump() + "\n";
  const auto deadline = std::chrono::steady_clock::now() + patience_;
  for (;;) {
    IoResult r = connection_.writeAll(bytes, Wait::within(std::chrono::milliseconds(5000)));
    std::string line;
    if (r.ok())
      r = reader_.readLine(connection_, line, 1 << 24,
                           Wait::within(std::chrono::milliseconds(5000)));
    if (r.ok()) {
      answered_ = true;
      // With exceptions off, a malformed reply comes back as a discarded value, not as null.
      return nlohmann::json::parse(line, nullptr, false);
    }
    // A server without a free slot closes new connections unread: try again on a new one.
    if (answered_ || !closedUnread(r) || std::chrono::steady_clock::now() >= deadline) {
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!open()) return nullptr;
  }
}

}  // namespace korvane::relay
