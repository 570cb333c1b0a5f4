#pragma once
// The JSON-RPC 2.0 framing of the relay's control channel: one request object per line in, one
// compact reply object per line out (keys sorted, raw UTF-8, strict UTF-8 check).
//
// Error codes: -32700 the line is not JSON (id null), -32600 the request is JSON but not a request
// object, -32601 no such method, -32602 refused params, -32000 a failure while carrying a method
// out.
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace korvane::relay {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kServerError = -32000;

// Request lines nested deeper than this are refused as parse errors, so that no oversized value
// is ever built, copied or written.
inline constexpr int kMaxRequestDepth = 64;

// A method's own refusal: becomes the reply's error with this code and message.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Puts the answer into `result` and writes the reply line (may raise the writer's error for text
// that is not valid UTF-8).
std::string replyResult(nlohmann::json& reply, nlohmann::json answer);
// Puts {code, message} into `error` and writes the reply line.
std::string replyError(nlohmann::json& reply, int code, const std::string& message);

// True when the text, read as JSON, never opens more than maxDepth arrays or objects at once.
bool withinJsonDepth(const std::string& text, int maxDepth);

// The method table: answers the method's result, or raises RpcError (its own refusals and an
// unknown method) or a standard exception (a parameter of the wrong JSON type, ...).
using MethodDispatch =
    std::function<nlohmann::json(const std::string& method, const nlohmann::json& params)>;

// Reads one request line, dispatches it and answers the reply line (without its line end).
// Never raises: every failure becomes an error reply.
std::string handleRequestLine(const std::string& line, const MethodDispatch& dispatch);

}  // namespace korvane::relay
