#pragma once
// Reading a command's arguments: keys in a fixed order, the first failure wins and becomes the
// call's answer ("invalid args `KEY` for command `NAME`: REASON").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/json_text.h"

namespace korvane {

struct TapSource {
  std::string kind;
  std::string spec;
  double gainDb = 0;
};

class ArgReader {
 public:
  ArgReader(const Json& args, std::string command) : args_(args), command_(std::move(command)) {}

  // Each reader returns a default value once a failure has been met; check failed() at the end.
  std::string text(const char* key);
  Json any(const char* key);  // optional: none (absent or null) reads as null
  std::vector<std::string> texts(const char* key);
  bool boolean(const char* key);
  double number(const char* key);
  std::int32_t int32(const char* key);
  std::uint64_t index(const char* key);  // unsigned whole number
  std::optional<std::uint8_t> optionalByte(const char* key);
  std::optional<bool> optionalBoolean(const char* key);
  std::vector<TapSource> tapSources(const char* key);

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

 private:
  const Json* required(const char* key);
  const Json* optional(const char* key);
  void fail(const char* key, const std::string& reason);

  const Json& args_;
  std::string command_;
  std::optional<std::string> error_;
};

// How the reader describes a JSON value in its messages: integer `5`, string "x", ...
std::string describeJson(const Json& value);

}  // namespace korvane
