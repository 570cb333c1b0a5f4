/*
 * Turns the bytes of a feed index into a Feed record, or into one message with the place of the
 * problem. Parser first builds a tree of Value nodes, then readFeed maps that tree onto the
 * records through Record, text and u32. Both passes report a problem by throwing ReadError, which
 * readFeed turns into a failed Outcome. Syntax errors therefore win over type and member errors,
 * wherever they stand in the input.
 */
#include "app/backend/lib/feed_reader.h"

#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/backend/lib/command_args.h"
#include "app/backend/lib/utf8.h"
#include "platform/base/json_text.h"

namespace korvane {
namespace {

struct Place {
  int line = 1;
  int column = 1;
};

std::string at(const Place& p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A parsed JSON value with the place where it starts; objects keep their members in order,
// repeats included, so that the mapping can refuse repeated members.
struct Value {
  enum class Type { Null, Boolean, Integer, Float, String, Array, Object };
  Type type = Type::Null;
  Place place;
  Place end;         // objects: the place of the closing brace
  std::string text;  // String: the decoded text; Integer and Float: the number as written
  bool boolean = false;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
  // Runs parallel to members: keyPlaces[k] is where the key of members[k] starts, so both must
  // grow together.
  std::vector<Place> keyPlaces;
};

// Recursive descent over one view of the input: i_ is the next byte and place_ its line and
// column. The view is not copied, so the bytes must outlive the parser; the resulting tree owns
// its text.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Value document() {
    skipSpace();
    Value v = value(0);
    skipSpace();
    // Nothing but white space may follow the value: `{} {}` fails at column 4.
    if (i_ < s_.size()) fail("trailing characters");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) { throw ReadError(what + at(place_)); }

  // The '\0' at the end matches no JSON token, so callers may compare without a bounds check. A
  // NUL byte in the input looks the same, hence atEnd() where the two must be told apart.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool atEnd() const { return i_ >= s_.size(); }

  // Must not be called at the end, since it reads s_[i_] unchecked. i_ moves nowhere else, which
  // keeps place_ in step with it.
  void advance() {
    unsigned char c = static_cast<unsigned char>(s_[i_++]);
    if (c == '\n') {
      ++place_.line;
      place_.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) add no column: é is C3 A9, and just the C3 counts.
      ++place_.column;
    }
  }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      advance();
    }
  }

  // Looks no further than the word itself: in `trueX` the X is left for the caller, which then
  // fails on it.
  void expectWord(std::string_view word) {
    for (char c : word) {
      if (atEnd()) fail("EOF while parsing a value");
      if (peek() != c) fail("expected value");
      advance();
    }
  }

  Value value(int depth) {
    // Objects and arrays recurse through here, so this bound keeps deeply nested input from
    // exhausting the call stack. The outermost value has depth 0.
    if (depth >= kJsonDepthLimit) fail("recursion limit exceeded");
    Value v;
    v.place = place_;
    if (atEnd()) fail("EOF while parsing a value");
    char c = peek();
    if (c == '{') return object(depth, v);
    if (c == '[') return array(depth, v);
    if (c == '"') {
      v.type = Value::Type::String;
      v.text = string();
    } else if (c == 't') {
      expectWord("true");
      v.type = Value::Type::Boolean;
      v.boolean = true;
    } else if (c == 'f') {
      expectWord("false");
      v.type = Value::Type::Boolean;
    } else if (c == 'n') {
      expectWord("null");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number(v);
    } else {
      fail("expected value");
    }
    return v;
  }

  Value object(int depth, Value& v) {
    v.type = Value::Type::Object;
    advance();  // {
    skipSpace();
    if (peek() == '}') {
      v.end = place_;
      advance();
      return v;
    }
    // A comma leads back here, where a key is required, so `{"a":1,}` fails with "key must be a
    // string".
    for (;;) {
      skipSpace();
      if (atEnd()) fail("EOF while parsing an object");
      if (peek() != '"') fail("key must be a string");
      Place keyPlace = place_;
      std::string key = string();
      skipSpace();
      if (atEnd()) fail("EOF while parsing an object");
      if (peek() != ':') fail("expected `:`");
      advance();
      skipSpace();
      Value member = value(depth + 1);
      v.members.emplace_back(std::move(key), std::move(member));
      v.keyPlaces.push_back(keyPlace);
      skipSpace();
      if (atEnd()) fail("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() != '}') fail("expected `,` or `}`");
      v.end = place_;
      advance();
      return v;
    }
  }

  Value array(int depth, Value& v) {
    v.type = Value::Type::Array;
    advance();  // [
    skipSpace();
    if (peek() == ']') {
      advance();
      return v;
    }
    // After a comma value() must find something, so `[1,]` fails with "expected value" at the
    // bracket.
    for (;;) {
      skipSpace();
      v.items.push_back(value(depth + 1));
      skipSpace();
      if (atEnd()) fail("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() != ']') fail("expected `,` or `]`");
      advance();
      return v;
    }
  }

  void number(Value& v) {
    std::size_t start = i_;
    bool isFloat = false;
    if (peek() == '-') advance();
    // A leading zero ends the integer part: in `012` the number is `0`, and the caller then fails
    // on the `1`.
    if (peek() == '0') {
      advance();
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') advance();
    } else {
      fail("invalid number");
    }
    if (peek() == '.') {
      isFloat = true;
      advance();
      if (!(peek() >= '0' && peek() <= '9')) fail("invalid number");
      while (peek() >= '0' && peek() <= '9') advance();
    }
    if (peek() == 'e' || peek() == 'E') {
      isFloat = true;
      advance();
      if (peek() == '+' || peek() == '-') advance();
      if (!(peek() >= '0' && peek() <= '9')) fail("invalid number");
      while (peek() >= '0' && peek() <= '9') advance();
    }
    // Decided by spelling, not by value: `1.0` and `1e0` are Float, so u32 refuses them.
    v.type = isFloat ? Value::Type::Float : Value::Type::Integer;
    v.text = std::string(s_.substr(start, i_ - start));
  }

  // Reads exactly four hex digits of either case: 00e9 gives 0xE9. A bad digit fails before the
  // advance, so the message points at that digit.
  unsigned hex4() {
    unsigned u = 0;
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) fail("EOF while parsing a string");
      char c = peek();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail("invalid escape");
      u = u * 16 + static_cast<unsigned>(d);
      advance();
    }
    return u;
  }

  // Encodes one code point in one to four bytes, with six bits in each trailing byte: 0xE9 gives
  // 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. The caller has already refused lone surrogates.
  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Decodes keys and string values alike: plain stretches are copied as whole runs, the escapes
  // between them one at a time.
  std::string string() {
    advance();  // opening quote
    std::string out;
    std::size_t runStart = i_;
    // Runs end at a quote or a backslash, which are ASCII, so a cut never splits a valid
    // multi-byte character and each run can be checked by itself.
    auto flushRun = [&] {
      std::string_view run = s_.substr(runStart, i_ - runStart);
      if (!isValidUtf8(run)) fail("invalid UTF-8 in a string");
      out.append(run);
    };
    for (;;) {
      if (atEnd()) fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        flushRun();
        advance();
        return out;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        advance();
        continue;
      }
      flushRun();
      advance();
      if (atEnd()) fail("EOF while parsing a string");
      char e = peek();
      advance();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek() != '\\') fail("lone leading surrogate in hex escape");
            advance();
            if (peek() != 'u') fail("lone leading surrogate in hex escape");
            advance();
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          fail("invalid escape");
      }
      // The next run starts after the escape; otherwise flushRun would copy the raw escape text
      // too.
      runStart = i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Place place_;
};

// --- mapping onto the two records ----------------------------------------------------------

// The value as the library's JSON, for the shared wording of types in messages.
Json scalar(const Value& v) {
  switch (v.type) {
    case Value::Type::Null:
      return nullptr;
    case Value::Type::Boolean:
      return v.boolean;
    case Value::Type::String:
      return v.text;
    case Value::Type::Integer:
    case Value::Type::Float: {
      try {
        return Json::parse(v.text);
      } catch (const Json::exception&) {
        // A number the library cannot hold must not replace the real message, so its written text
        // stands in.
        return v.text;
      }
    }
    case Value::Type::Array:
      return Json::array();
    case Value::Type::Object:
      return Json::object();
  }
  return nullptr;
}

[[noreturn]] void invalidType(const Value& v, const std::string& expected) {
  throw ReadError("invalid type: " + describeJson(scalar(v)) + ", expected " + expected +
                  at(v.place));
}

std::string text(const Value& v) {
  if (v.type != Value::Type::String) invalidType(v, "a string");
  return v.text;
}

// Accepts 0 to 4294967295. from_chars takes no sign for an unsigned type and reports overflow, so
// -1 and 4294967296 both end as "invalid value"; -0 is let through by hand.
std::uint32_t u32(const Value& v) {
  if (v.type != Value::Type::Integer) invalidType(v, "u32");
  std::uint32_t n = 0;
  std::string_view t = v.text;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) {
    if (t == "-0") return 0;
    throw ReadError("invalid value: " + describeJson(scalar(v)) + ", expected u32" + at(v.place));
  }
  return n;
}

// The listed members of an object record, each found exactly once.
class Record {
 public:
  // Looks up all listed fields at once, so a repeated field is reported before operator[] can
  // report a missing one.
  Record(const Value& v, const char* name, std::initializer_list<const char*> fields)
      : v_(v), name_(name) {
    if (v.type != Value::Type::Object) invalidType(v, std::string("struct ") + name);
    for (const char* f : fields) {
      const Value* found = nullptr;
      for (std::size_t k = 0; k < v.members.size(); ++k) {
        if (v.members[k].first != f) continue;
        if (found != nullptr) {
          throw ReadError(std::string("duplicate field `") + f + "` in struct " + name +
                          at(v.keyPlaces[k]));
        }
        found = &v.members[k].second;
      }
      // Null marks an absent field. The pointers reach into v.members, so v must outlive the
      // record and stay unchanged.
      fields_.push_back({f, found});
    }
  }
  const Value& operator[](const char* field) const {
    for (const auto& [f, found] : fields_) {
      if (std::string_view(f) != field) continue;
      if (found == nullptr) {
        // Points at the closing brace, since an absent field has no place of its own.
        throw ReadError(std::string("missing field `") + field + "` in struct " + name_ +
                        at(v_.end));
      }
      return *found;
    }
    // A mistake in the calling code, not in the input: readFeed does not catch this type.
    throw std::logic_error("field not listed");
  }

 private:
  const Value& v_;
  const char* name_;
  std::vector<std::pair<const char*, const Value*>> fields_;
};

}  // namespace

Outcome<Feed> readFeed(std::string_view bytes) {
  try {
    Value doc = Parser(bytes).document();
    Record feed(doc, "Feed", {"format", "version", "items"});
    Feed out;
    out.format = text(feed["format"]);
    out.version = u32(feed["version"]);
    const Value& items = feed["items"];
    if (items.type != Value::Type::Array) invalidType(items, "a sequence");
    for (const Value& item : items.items) {
      Record r(item, "FeedItem", {"id", "kind", "file", "sha256"});
      // Braces evaluate left to right, so with several bad fields the message names the first in
      // this order.
      out.items.push_back({text(r["id"]), text(r["kind"]), text(r["file"]), text(r["sha256"])});
    }
    return Outcome<Feed>::success(std::move(out));
  } catch (const ReadError& e) {
    return Outcome<Feed>::failure(e.what());
  }
}

}  // namespace korvane
