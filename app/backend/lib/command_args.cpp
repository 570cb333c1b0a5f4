#include "app/backend/lib/command_args.h"

#include <algorithm>
#include <limits>

namespace korvane {

std::string describeJson(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + writeJson(v);
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

namespace {

std::string invalidType(const Json& v, const char* expected) {
  return "invalid type: " + describeJson(v) + ", expected " + expected;
}

std::string invalidValue(const Json& v, const char* expected) {
  return "invalid value: " + describeJson(v) + ", expected " + expected;
}

}  // namespace

void ArgReader::fail(const char* key, const std::string& reason) {
  if (!error_) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
  }
}

const Json* ArgReader::required(const char* key) {
  if (error_) return nullptr;
  if (!args_.is_object()) {
    fail(key, "command " + command_ + " missing required key " + key);
    return nullptr;
  }
  auto it = args_.find(key);
  if (it == args_.end()) {
    fail(key, "command " + command_ + " missing required key " + key);
    return nullptr;
  }
  return &*it;
}

const Json* ArgReader::optional(const char* key) {
  if (error_ || !args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string ArgReader::text(const char* key) {
  const Json* v = required(key);
  if (!v) return {};
  if (!v->is_string()) {
    fail(key, invalidType(*v, "a string"));
    return {};
  }
  return v->get<std::string>();
}

Json ArgReader::any(const char* key) {
  const Json* v = optional(key);
  return v ? *v : Json();
}

std::vector<std::string> ArgReader::texts(const char* key) {
  const Json* v = required(key);
  if (!v) return {};
  if (!v->is_array()) {
    fail(key, invalidType(*v, "a sequence"));
    return {};
  }
  std::vector<std::string> out;
  for (const Json& e : *v) {
    if (!e.is_string()) {
      fail(key, invalidType(e, "a string"));
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool ArgReader::boolean(const char* key) {
  const Json* v = required(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    fail(key, invalidType(*v, "a boolean"));
    return false;
  }
  return v->get<bool>();
}

double ArgReader::number(const char* key) {
  const Json* v = required(key);
  if (!v) return 0;
  if (!v->is_number()) {
    fail(key, invalidType(*v, "f64"));
    return 0;
  }
  return v->get<double>();
}

std::int32_t ArgReader::int32(const char* key) {
  const Json* v = required(key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      fail(key, invalidValue(*v, "i32"));
      return 0;
    }
    return static_cast<std::int32_t>(v->get<std::uint64_t>());
  }
  if (!v->is_number_integer()) {
    fail(key, invalidType(*v, "i32"));
    return 0;
  }
  std::int64_t x = v->get<std::int64_t>();
  if (x < std::numeric_limits<std::int32_t>::min() ||
      x > std::numeric_limits<std::int32_t>::max()) {
    fail(key, invalidValue(*v, "i32"));
    return 0;
  }
  return static_cast<std::int32_t>(x);
}

std::uint64_t ArgReader::index(const char* key) {
  const Json* v = required(key);
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    if (v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    fail(key, invalidValue(*v, "usize"));
    return 0;
  }
  fail(key, invalidType(*v, "usize"));
  return 0;
}

std::optional<std::uint8_t> ArgReader::optionalByte(const char* key) {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 255) {
    return static_cast<std::uint8_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0 &&
      v->get<std::int64_t>() <= 255) {
    return static_cast<std::uint8_t>(v->get<std::int64_t>());
  }
  if (v->is_number_integer()) {
    fail(key, invalidValue(*v, "u8"));
    return std::nullopt;
  }
  fail(key, invalidType(*v, "u8"));
  return std::nullopt;
}

std::optional<bool> ArgReader::optionalBoolean(const char* key) {
  const Json* v = optional(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    fail(key, invalidType(*v, "a boolean"));
    return std::nullopt;
  }
  return v->get<bool>();
}

std::vector<TapSource> ArgReader::tapSources(const char* key) {
  const Json* v = required(key);
  if (!v) return {};
  if (!v->is_array()) {
    fail(key, invalidType(*v, "a sequence"));
    return {};
  }
  std::vector<TapSource> out;
  for (const Json& e : *v) {
    if (!e.is_object()) {
      fail(key, invalidType(e, "struct TapSource"));
      return {};
    }
    TapSource s;
    for (const char* field : {"kind", "spec", "gainDb"}) {
      // The reader keeps a repeated member beside the first: a source that names its kind (or
      // anything else) twice is refused rather than read by one of the two.
      const auto named = [&](const auto& member) { return member.key() == field; };
      if (std::count_if(e.items().begin(), e.items().end(), named) > 1) {
        fail(key, std::string("duplicate field `") + field + "`");
        return {};
      }
      auto it = e.find(field);
      if (it == e.end()) {
        fail(key, std::string("missing field `") + field + "`");
        return {};
      }
      bool isNumberField = std::string(field) == "gainDb";
      if (isNumberField ? !it->is_number() : !it->is_string()) {
        fail(key, invalidType(*it, isNumberField ? "f64" : "a string"));
        return {};
      }
    }
    s.kind = e["kind"].get<std::string>();
    s.spec = e["spec"].get<std::string>();
    s.gainDb = e["gainDb"].get<double>();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace korvane
