#include "app/backend/relay/relay_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/backend/lib/utf8.h"

#ifndef KORVANE_BUILD_DIR
#define KORVANE_BUILD_DIR ""
#endif

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxReplyLine = 64u << 20;

bool isExistingFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string replyTimeoutText(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms % 1000 == 0) return "relay did not answer within " + std::to_string(ms / 1000) + " s";
  return "relay did not answer within " + std::to_string(ms) + " ms";
}

}  // namespace

std::string relayRequestLine(std::uint64_t id, const std::string& method, const Json& params) {
  Json request = Json::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params;
  return writeJson(request);
}

Relay::Relay() : Relay(ipc::socketPath(kRelaySocketName)) {}

Relay::Relay(std::string socketPath, RelayTimings timings, ExeFinder findExe)
    : socketPath_(std::move(socketPath)), timings_(timings), findExe_(findExe) {}

bool Relay::hasChild() {
  auto lock = child_.lock();
  return lock && (*lock)->has_value();
}

Outcome<Json> Relay::call(const std::string& method, Json params) {
  using R = Outcome<Json>;
  const std::uint64_t id = nextId_.fetch_add(1);
  const std::string line = relayRequestLine(id, method, params) + "\n";

  auto lock = connection_.lock();
  if (!lock) return R::failure("relay lock poisoned");
  std::optional<Connection>& slot = **lock;

  std::string lastFailure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!slot) {
      const auto deadline = Clock::now() + timings_.connectWindow;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        ipc::ConnectResult c = ipc::connect(socketPath_, std::max(left, timings_.connectRetry));
        if (c.status == ipc::ConnectStatus::Ok) {
          slot.emplace();
          slot->socket = std::move(c.connection);
          break;
        }
        const bool retry =
            c.status == ipc::ConnectStatus::NotFound || c.status == ipc::ConnectStatus::Busy;
        if (!retry || Clock::now() >= deadline) {
          return R::failure("relay not running (" + ipc::systemErrorText(c.error) + ")");
        }
        std::this_thread::sleep_for(timings_.connectRetry);
      }
    }

    // The reply timeout bounds the whole exchange: a relay that takes the request and never
    // answers fails the call once, and the request is not sent again.
    const auto wait = ipc::Wait::within(timings_.replyTimeout);
    std::string failure;
    ipc::IoResult w = slot->socket.writeAll(line, wait);
    if (w.status == ipc::IoStatus::TimedOut) {
      slot.reset();
      return R::failure(replyTimeoutText(timings_.replyTimeout));
    }
    if (w.status == ipc::IoStatus::ZeroWrite) {
      failure = "failed to write whole buffer";
    } else if (!w.ok()) {
      failure = ipc::systemErrorText(w.error);
    }

    std::string reply;
    if (failure.empty()) {
      ipc::IoResult r = slot->reader.readLine(slot->socket, reply, kMaxReplyLine, wait);
      if (r.status == ipc::IoStatus::TimedOut) {
        slot.reset();
        return R::failure(replyTimeoutText(timings_.replyTimeout));
      }
      if (r.status == ipc::IoStatus::TooLong) {
        slot.reset();
        return R::failure("relay reply too long");
      }
      if (r.status == ipc::IoStatus::Eof && reply.empty()) {
        failure = "relay closed the pipe";
      } else if (r.status == ipc::IoStatus::Failed) {
        failure = ipc::systemErrorText(r.error);
      } else if (!isValidUtf8(reply)) {
        failure = "stream did not contain valid UTF-8";
      }
    }

    if (!failure.empty()) {
      slot.reset();
      lastFailure = failure;
      continue;
    }

    Json value;
    try {
      value = readJson(reply);
    } catch (const Json::exception& e) {
      return R::failure(std::string("bad reply: ") + e.what());
    }
    if (!value.is_object()) return R::success(nullptr);
    auto err = value.find("error");
    if (err != value.end()) {
      if (err->is_object()) {
        auto msg = err->find("message");
        if (msg != err->end() && msg->is_string()) return R::failure(msg->get<std::string>());
      }
      return R::failure("relay error");
    }
    auto result = value.find("result");
    if (result == value.end()) return R::success(nullptr);
    return R::success(*result);
  }
  return R::failure("relay connection lost (" + lastFailure + ")");
}

Outcome<std::string> Relay::ensure(const std::vector<std::string>& args) {
  using R = Outcome<std::string>;
  if (call("status", Json::object()).ok()) return R::success("running");

  std::optional<std::string> exe = findExe_ ? findExe_() : std::nullopt;
  if (!exe) return R::failure("ovx_relay.exe not found (build the relay or set OVX_RELAY_EXE)");

  std::vector<std::string> argv{"--serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome<ChildProcess> started = ChildProcess::start(*exe, argv);
  if (!started.ok())
    return R::failure("cannot start " + toUtf8Lossy(*exe) + ": " + started.error());
  {
    auto lock = child_.lock();
    // A poisoned child slot cannot hold on to the process; it then runs unsupervised.
    if (lock) (*lock)->emplace(std::move(started.value()));
  }

  const auto deadline = Clock::now() + timings_.ensureWindow;
  for (;;) {
    if (Clock::now() >= deadline) return R::failure("relay did not answer within 5 s");
    if (call("status", Json::object()).ok()) return R::success("started");
    {
      auto lock = child_.lock();
      if (lock && (*lock)->has_value()) {
        if (std::optional<int> status = (**lock)->tryWait()) {
          return R::failure("relay exited at startup (" + exitStatusText(*status) + ")");
        }
      }
    }
    std::this_thread::sleep_for(timings_.ensurePoll);
  }
}

void Relay::shutdown() {
  auto lock = child_.lock();
  if (!lock || !(*lock)->has_value()) return;
  (void)call("shutdown", Json::object());
  ChildProcess child = std::move(**(*lock));
  (*lock)->reset();
  const auto deadline = Clock::now() + timings_.shutdownWindow;
  for (;;) {
    if (child.tryWait()) return;
    if (Clock::now() >= deadline) {
      child.kill();
      return;
    }
    std::this_thread::sleep_for(timings_.shutdownPoll);
  }
}

std::optional<std::string> find_relay_exe() {
  if (const char* env = std::getenv("OVX_RELAY_EXE"); env != nullptr && isValidUtf8(env)) {
    return std::string(env);
  }
  std::vector<std::string> candidates;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path())
    candidates.push_back((self.parent_path() / "ovx_relay").string());
  // The build tree's relay, wherever the build system put this project's build.
  if (std::string(KORVANE_BUILD_DIR).size() > 0) {
    candidates.push_back(std::string(KORVANE_BUILD_DIR) + "/relay/ovx_relay");
  }
  for (const auto& c : candidates) {
    if (isExistingFile(c)) return c;
  }
  return std::nullopt;
}

void restart_audio_worker(std::shared_ptr<Relay> relay) {
  if (relay) (void)relay->call("restartAudio", Json::object());
}

}  // namespace korvane
