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
  return writeJsonSorted(request);
}

Relay::Relay() : Relay(ipc::socketPath(kRelaySocketName)) {}

Relay::Relay(std::string socketPath, RelayTimings timings, ExeFinder findExe)
    : socketPath_(std::move(socketPath)), timings_(timings), findExe_(findExe) {}

bool Relay::hasChild() {
  auto lock = child_.lock();
  return lock && (*lock)->has_value();
}

namespace {

// One exchange of a request and its reply on an open connection.
struct Exchange {
  enum class Kind {
    Reply,   // `text` is the reply line
    Failed,  // the write or the read failed; `text` says why
    Unread,  // as Failed, but the relay closed without reading the request
    Final,   // the call ends with the error `text` (no answer in time, an overlong reply)
  };
  Kind kind = Kind::Failed;
  std::string text;
};

Exchange exchange(ipc::Connection& socket, ipc::LineReader& reader, const std::string& line,
                  std::chrono::milliseconds replyTimeout) {
  using K = Exchange::Kind;
  // The reply timeout bounds the whole exchange: a relay that takes the request and never
  // answers fails the call once, and the request is not sent again.
  const auto wait = ipc::Wait::within(replyTimeout);
  ipc::IoResult w = socket.writeAll(line, wait);
  if (w.status == ipc::IoStatus::TimedOut) return {K::Final, replyTimeoutText(replyTimeout)};
  if (w.status == ipc::IoStatus::ZeroWrite) return {K::Failed, "failed to write whole buffer"};
  if (!w.ok()) {
    return {ipc::closedUnread(w) ? K::Unread : K::Failed, ipc::systemErrorText(w.error)};
  }
  std::string reply;
  ipc::IoResult r = reader.readLine(socket, reply, kMaxReplyLine, wait);
  if (r.status == ipc::IoStatus::TimedOut) return {K::Final, replyTimeoutText(replyTimeout)};
  if (r.status == ipc::IoStatus::TooLong) return {K::Final, "relay reply too long"};
  if (r.status == ipc::IoStatus::Eof && reply.empty()) {
    return {ipc::closedUnread(r) ? K::Unread : K::Failed, "relay closed the pipe"};
  }
  if (r.status == ipc::IoStatus::Failed) return {K::Failed, ipc::systemErrorText(r.error)};
  if (!isValidUtf8(reply)) return {K::Failed, "stream did not contain valid UTF-8"};
  return {K::Reply, std::move(reply)};
}

std::string notRunningText(int error) {
  return "relay not running (" + ipc::systemErrorText(error) + ")";
}

// The answer that a reply line gives: its `error`'s message, else its `result`.
Outcome<Json> answerOf(const std::string& reply) {
  using R = Outcome<Json>;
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

}  // namespace

int Relay::connectWithin(std::optional<Connection>& slot, Clock::time_point deadline) {
  for (;;) {
    ipc::ConnectResult c = ipc::connect(socketPath_);
    if (c.status == ipc::ConnectStatus::Ok) {
      slot.emplace();
      slot->socket = std::move(c.connection);
      return 0;
    }
    const bool retry =
        c.status == ipc::ConnectStatus::NotFound || c.status == ipc::ConnectStatus::Busy;
    if (!retry || Clock::now() >= deadline) return c.error;
    std::this_thread::sleep_for(timings_.connectRetry);
  }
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
    // Set when this attempt connects anew. A relay without a free client slot accepts and closes
    // before reading: on a new connection, a request that comes back unread is such a busy relay,
    // retried like a missing one until the window ends.
    std::optional<Clock::time_point> window;
    Exchange x;
    for (;;) {
      if (!slot) {
        if (!window) window = Clock::now() + timings_.connectWindow;
        if (int error = connectWithin(slot, *window); error != 0) {
          return R::failure(notRunningText(error));
        }
      }
      x = exchange(slot->socket, slot->reader, line, timings_.replyTimeout);
      if (x.kind != Exchange::Kind::Unread || !window) break;
      slot.reset();
      if (Clock::now() >= *window) return R::failure(notRunningText(EBUSY));
      std::this_thread::sleep_for(timings_.connectRetry);
    }
    if (x.kind == Exchange::Kind::Reply) return answerOf(x.text);
    slot.reset();
    if (x.kind == Exchange::Kind::Final) return R::failure(x.text);
    lastFailure = x.text;
  }
  return R::failure("relay connection lost (" + lastFailure + ")");
}

Outcome<std::string> Relay::ensure(const std::vector<std::string>& args) {
  using R = Outcome<std::string>;
  if (call("status", Json::object()).ok()) return R::success("running");

  std::optional<std::string> exe = findExe_ ? findExe_() : std::nullopt;
  if (!exe) return R::failure("ovx_relay not found (build the relay or set OVX_RELAY_EXE)");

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
