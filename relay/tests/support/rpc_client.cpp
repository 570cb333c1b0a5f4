#include "relay/tests/support/rpc_client.h"

#include <sys/socket.h>

#include <thread>

using namespace korvane::ipc;

RpcClient::RpcClient(const std::string& path, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    ConnectResult r = connect(path);
    if (r.status == ConnectStatus::Ok) {
      connection_ = std::move(r.connection);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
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
  return line;
}

bool RpcClient::closedWithoutMore(std::chrono::milliseconds timeout) {
  std::string line;
  IoResult r = reader_.readLine(connection_, line, 1 << 24, Wait::within(timeout));
  return r.status == IoStatus::Eof && line.empty();
}

void RpcClient::closeWriting() { ::shutdown(connection_.fd(), SHUT_WR); }

nlohmann::json RpcClient::call(const std::string& method, const nlohmann::json& params) {
  nlohmann::json request = {
      {"id", nextId_++}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  if (!send(request.dump() + "\n")) return nullptr;
  auto line = readLine();
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}
