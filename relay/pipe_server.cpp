#include "relay/pipe_server.h"

#include <chrono>
#include <utility>

namespace korvane::relay {

using namespace korvane::ipc;

PipeServer::~PipeServer() { stop(); }

PipeServer::StartResult PipeServer::start(Handler handler, std::string* errorText,
                                          const std::string& path) {
  if (acceptThread_.joinable()) {
    if (errorText) *errorText = "already started";
    return StartResult::Failed;
  }
  std::string where = path.empty() ? socketPath(kPipeName) : path;
  ListenResult listened = Server::listen(where, Server::kDefaultMaxClients);
  if (listened.status == ListenStatus::AlreadyServing) return StartResult::AlreadyServing;
  if (listened.status != ListenStatus::Ok) {
    if (errorText) *errorText = systemErrorText(listened.error);
    return StartResult::Failed;
  }
  handler_ = std::move(handler);
  server_ = std::move(listened.server);
  path_ = where;
  stopping_.store(false);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return StartResult::Started;
}

void PipeServer::acceptLoop() {
  while (!stopping_.load()) {
    AcceptResult accepted = server_->accept(Wait::whileRunning(&stopping_));
    if (accepted.status == AcceptStatus::Stopped) break;
    if (accepted.status != AcceptStatus::Ok) {
      // A failed accept (for example no descriptors left) is retried after a pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    std::lock_guard<std::mutex> lock(clientsLock_);
    // Threads of clients that have gone are joined here, so a long-running relay does not
    // collect ended threads.
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    clients_.push_back(
        Client{std::thread([this, done, connection = std::move(accepted.connection)]() mutable {
                 serveClient(std::move(connection));
                 done->store(true);
               }),
               done});
  }
}

void PipeServer::serveClient(Connection connection) {
  LineReader reader(4096);
  std::string line;
  const Wait wait = Wait::whileRunning(&stopping_);
  while (!stopping_.load()) {
    // Only complete lines are answered: a line that ends with the connection (Eof) is
    // dropped, and more than kMaxRequestLine bytes without a line feed end the client.
    IoResult read = reader.readLine(connection, line, kMaxRequestLine, wait);
    if (!read.ok()) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(serverLock_);
      reply = handler_(line);
    }
    reply += '\n';
    // The write gives up only when the server stops and the client does not take the bytes.
    if (!connection.writeAll(reply, wait).ok()) break;
  }
  connection.close();
}

void PipeServer::stop() {
  if (!acceptThread_.joinable()) return;
  stopping_.store(true);
  acceptThread_.join();
  std::vector<Client> clients;
  {
    std::lock_guard<std::mutex> lock(clientsLock_);
    clients.swap(clients_);
  }
  for (Client& c : clients) c.thread.join();
  server_.reset();  // removes the socket and releases the lock file
  handler_ = nullptr;
}

}  // namespace korvane::relay
