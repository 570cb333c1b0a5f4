#pragma once
// The relay's control channel: a local socket (one per user, see platform/ipc) that speaks one
// JSON object per line. Every request line of every client goes through one handler, one call at
// a time; the reply goes back on the client's own connection.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/local_socket.h"

namespace korvane::relay {

// The name the relay serves under; the socket lives at korvane::ipc::socketPath(kPipeName).
inline constexpr const char* kPipeName = "korvane-relay";

// A client that sends more than this many bytes without a line feed is disconnected.
inline constexpr std::size_t kMaxRequestLine = 1048576;

class PipeServer {
 public:
  // Request line (UTF-8, without its line end) -> reply line (without its line end).
  using Handler = std::function<std::string(const std::string&)>;

  enum class StartResult { Started, AlreadyServing, Failed };

  PipeServer() = default;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer();  // stops

  // Takes the handler and starts serving path (default: the relay's own socket). Nothing is
  // started unless the answer is Started; on Failed, errorText holds the system's reason.
  StartResult start(Handler handler, std::string* errorText = nullptr,
                    const std::string& path = {});

  // Stops accepting, ends every client (a request in progress finishes and its reply is sent
  // first, unless its client does not read), joins all threads and removes the socket. Does
  // nothing when not started, so it may be called twice.
  void stop();

  // The socket path being served (empty before start).
  const std::string& path() const { return path_; }

 private:
  void acceptLoop();
  void serveClient(korvane::ipc::Connection connection);

  Handler handler_;
  std::unique_ptr<korvane::ipc::Server> server_;
  std::string path_;
  std::thread acceptThread_;
  std::mutex serverLock_;  // held around every handler call
  struct Client {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set by the thread as it ends
  };
  std::mutex clientsLock_;  // guards clients_
  std::vector<Client> clients_;
  std::atomic<bool> stopping_{false};
};

}  // namespace korvane::relay
