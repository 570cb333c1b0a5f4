/*
 * Listens on a local socket and plays the relay for a test. One thread accepts connections and
 * gives each a thread of its own, which reads a line, records it, asks the responder and carries
 * out the action it returns. The mutex guards the responder, the recorded lines and the list of
 * client threads, while the counters are atomic. All threads watch one stop flag, which the
 * destructor sets before it joins them.
 */
#include "fake_relay.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace korvane::testing {

FakeRelay::FakeRelay(std::string path, Responder responder, int maxClients)
    : responder_(std::move(responder)) {
  ipc::ListenResult r = ipc::Server::listen(path, maxClients);
  if (r.status != ipc::ListenStatus::Ok) {
    throw std::runtime_error("fake relay cannot listen: " + ipc::systemErrorText(r.error));
  }
  server_ = std::move(r.server);
  acceptor_ = std::thread([this] {
    for (;;) {
      ipc::Wait w = ipc::Wait::whileRunning(&stop_);
      w.step = std::chrono::milliseconds(10);
      ipc::AcceptResult a = server_->accept(w);
      if (a.status == ipc::AcceptStatus::Stopped) return;
      if (a.status != ipc::AcceptStatus::Ok) continue;
      connections_.fetch_add(1);
      std::lock_guard<std::mutex> l(mutex_);
      clients_.emplace_back([this, c = std::move(a.connection)]() mutable { serve(std::move(c)); });
    }
  });
}

FakeRelay::~FakeRelay() {
  stop_ = true;
  // The acceptor goes first, so that no client thread is added after the list is taken. The
  // clients are joined without the lock, because serve needs it to finish a request.
  acceptor_.join();
  std::vector<std::thread> clients;
  {
    std::lock_guard<std::mutex> l(mutex_);
    clients.swap(clients_);
  }
  for (auto& t : clients) t.join();
}

void FakeRelay::setResponder(Responder responder) {
  std::lock_guard<std::mutex> l(mutex_);
  responder_ = std::move(responder);
}

std::vector<std::string> FakeRelay::requests() {
  std::lock_guard<std::mutex> l(mutex_);
  return requests_;
}

void FakeRelay::serve(ipc::Connection connection) {
  ipc::LineReader reader;
  std::string line;
  for (;;) {
    ipc::Wait w = ipc::Wait::whileRunning(&stop_);
    w.step = std::chrono::milliseconds(10);
    if (!reader.readLine(connection, line, 1 << 20, w).ok()) return;
    Responder responder;
    int index;
    {
      std::lock_guard<std::mutex> l(mutex_);
      requests_.push_back(line);
      index = static_cast<int>(requests_.size()) - 1;
      // Works on a copy outside the lock, so that slow responders can overlap and one may call
      // requests() without a deadlock.
      responder = responder_;
    }
    int now = busy_.fetch_add(1) + 1;
    int seen = maxConcurrent_.load();
    // Raises the maximum without a lock. When another thread gets in between, the failed exchange
    // loads its value into seen: with now 2 and a stored 3 the loop ends and 3 stays.
    while (now > seen && !maxConcurrent_.compare_exchange_weak(seen, now)) {
    }
    FakeAction action = responder ? responder(line, index)
                                  : FakeAction::reply(R"({"id":0,"jsonrpc":"2.0","result":true})");
    busy_.fetch_sub(1);
    switch (action.kind) {
      case FakeAction::Kind::Reply:
        if (!connection.writeAll(action.text + "\n", ipc::Wait::within(std::chrono::seconds(5)))
                 .ok())
          return;
        break;
      case FakeAction::Kind::RawBytes:
        if (!connection.writeAll(action.text, ipc::Wait::within(std::chrono::seconds(5))).ok())
          return;
        break;
      case FakeAction::Kind::RawThenClose:
        connection.writeAll(action.text, ipc::Wait::within(std::chrono::seconds(5)));
        return;
      case FakeAction::Kind::Close:
        return;
      case FakeAction::Kind::Hang:
        break;  // read on, never answer this request
    }
  }
}

PrivateRuntimeDir::PrivateRuntimeDir() {
  char tmpl[] = "/tmp/korvane-backend-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
  ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

PrivateRuntimeDir::~PrivateRuntimeDir() {
  if (old_)
    ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error code form does not throw on a failed removal, which in a destructor would end the
  // program.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace korvane::testing
