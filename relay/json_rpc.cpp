/*
 * Turns one line of request text into one line of reply text, leaving the methods themselves to
 * the dispatch function passed in. handleRequestLine checks nesting before parsing, puts the id
 * into the reply as soon as it is known, and ends in replyResult or replyError, which complete
 * that same reply object. Nothing is kept between requests.
 */
#include "relay/json_rpc.h"

#include <exception>
#include <utility>

#include "audio-common/text_convert.h"

namespace korvane::relay {

using nlohmann::json;

namespace {

// Indent -1 keeps the reply on one line; the strict handler raises on invalid UTF-8.
std::string writeReply(const json& reply) {
  return reply.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace

std::string replyResult(json& reply, json answer) {
  reply["result"] = std::move(answer);
  return writeReply(reply);
}

// When writing a result fails, the reply already holds it; erasing it keeps "result" and "error"
// from appearing together.
std::string replyError(json& reply, int code, const std::string& message) {
  reply.erase("result");
  reply["error"] = json{{"code", code}, {"message", message}};
  return writeReply(reply);
}

// Brackets inside strings do not count, and an escaped quote does not end a string. With maxDepth
// 2, [[],[]] passes and [[[ is refused at the third bracket. Whether brackets match is left to the
// parser.
bool withinJsonDepth(const std::string& text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string handleRequestLine(const std::string& line, const MethodDispatch& dispatch) {
  json reply = {{"jsonrpc", "2.0"}};
  // Text nested too deeply is never parsed; it becomes the same discarded value that the
  // non-raising parse gives for bad JSON.
  json request = withinJsonDepth(line, kMaxRequestDepth) ? json::parse(line, nullptr, false)
                                                         : json(json::value_t::discarded);
  if (request.is_discarded()) {
    reply["id"] = nullptr;
    return replyError(reply, kParseError, "parse error");
  }
  if (!request.is_object()) {
    reply["id"] = nullptr;
    return replyError(reply, kInvalidRequest, "invalid request: not a JSON object");
  }
  auto id = request.find("id");
  reply["id"] = id != request.end() ? *id : json(nullptr);
  std::string method;
  if (auto m = request.find("method"); m != request.end()) {
    if (!m->is_string())
      return replyError(reply, kInvalidRequest, "invalid request: method must be a string");
    method = m->get<std::string>();
  }
  static const json noParams = json::object();
  auto p = request.find("params");
  const json& params = p != request.end() ? *p : noParams;

  // Stands for any standard exception other than RpcError, which brings its own code and must be
  // caught first as the derived class. Writing the result happens inside the try as well, so its
  // UTF-8 error is answered here too.
  int code = kInvalidParams;
  std::string message;
  try {
    return replyResult(reply, dispatch(method, params));
  } catch (const RpcError& e) {
    code = e.code();
    message = e.what();
  } catch (const std::exception& e) {
    message = std::string("bad params: ") + e.what();
  }
  // An error text that is not valid UTF-8 (a path from the command line, say) is written with
  // replacement characters rather than failing the reply.
  return replyError(reply, code, platform::toValidUtf8(message));
}

}  // namespace korvane::relay
