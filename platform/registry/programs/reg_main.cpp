// reg: the command-line front end of the registry store (registry_store.h), with the operations
// and the output layout of the system's registry tool:
//
//   reg query KEY /v NAME                 one value
//   reg query KEY [/s] [/f TEXT [/d]]     the key's values (/s: and every key below it); /f keeps
//                                         the values whose name or data (/d: data only) contains
//                                         TEXT, ignoring case
//   reg add KEY /v NAME [/t TYPE] [/d DATA] /f
//   reg delete KEY /v NAME /f
//
// A key is printed on a line of its own, each value below it as four blanks, the name, four
// blanks, the type, four blanks and the data. The exit code is 0 on success, 1 on any failure,
// with one "ERROR: " line on standard error.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry_store.h"

using namespace korvane::registry;

namespace {

constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.";

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int syntaxError(const std::string& op) {
  return fail("ERROR: Invalid syntax.\nType \"REG " + op + " /?\" for usage.");
}

std::string lowerCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string shown(const Value& v) {
  if (v.type != "REG_DWORD") return v.data;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", std::strtoul(v.data.c_str(), nullptr, 10));
  return buf;
}

void printValue(const Value& v) {
  std::printf("    %s    %s    %s\n", v.name.c_str(), v.type.c_str(), shown(v).c_str());
}

struct Args {
  std::string op;
  std::string key;
  std::optional<std::string> name;  // /v
  std::optional<std::string> type;  // /t
  std::optional<std::string> data;  // /d DATA (add)
  std::optional<std::string> find;  // /f TEXT (query)
  bool force = false;               // /f (add, delete)
  bool recurse = false;             // /s
  bool dataOnly = false;            // /d (query)
};

bool parse(int argc, char** argv, Args& a) {
  if (argc < 3) return false;
  a.op = lowerCase(argv[1]);
  a.key = argv[2];
  bool query = a.op == "query";
  for (int i = 3; i < argc; ++i) {
    std::string sw = lowerCase(argv[i]);
    bool hasNext = i + 1 < argc;
    if (sw == "/v" && hasNext) {
      a.name = argv[++i];
    } else if (sw == "/t" && hasNext && !query) {
      a.type = argv[++i];
    } else if (sw == "/d" && query) {
      a.dataOnly = true;
    } else if (sw == "/d" && hasNext) {
      a.data = argv[++i];
    } else if (sw == "/f" && query && hasNext) {
      a.find = argv[++i];
    } else if (sw == "/f" && !query) {
      a.force = true;
    } else if (sw == "/s" && query) {
      a.recurse = true;
    } else {
      return false;
    }
  }
  return true;
}

bool contains(const std::string& text, const std::string& part) {
  return lowerCase(text).find(lowerCase(part)) != std::string::npos;
}

int query(Store& store, const Args& a, const std::string& key) {
  if (a.name) {
    std::optional<Value> v;
    if (std::string e = store.find(key, *a.name, v); !e.empty()) return fail("ERROR: " + e);
    if (!v) return fail(kNotFound);
    std::printf("\n%s\n", key.c_str());
    printValue(*v);
    std::printf("\n");
    return 0;
  }
  std::vector<KeyValues> tree;
  bool exists = false;
  if (std::string e = store.listTree(key, tree, exists); !e.empty()) return fail("ERROR: " + e);
  if (!exists && !sameName(key, kRunKey)) return fail(kNotFound);
  int matches = 0;
  for (const KeyValues& kv : tree) {
    if (!a.recurse && !sameName(kv.key, key)) continue;
    std::vector<Value> shownValues;
    for (const Value& v : kv.values) {
      bool hit =
          !a.find || contains(shown(v), *a.find) || (!a.dataOnly && contains(v.name, *a.find));
      if (hit) shownValues.push_back(v);
    }
    if (a.find && shownValues.empty()) continue;
    std::printf("\n%s\n", kv.key.c_str());
    for (const Value& v : shownValues) printValue(v);
    matches += static_cast<int>(shownValues.size());
  }
  if (a.find) {
    std::printf("\nEnd of search: %d match(es) found.\n", matches);
  } else {
    std::printf("\n");
  }
  return 0;
}

int add(Store& store, const Args& a, const std::string& key) {
  if (!a.name || !a.force) return syntaxError("ADD");
  std::string type = a.type ? *a.type : "REG_SZ";
  for (char& c : type) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string data = a.data.value_or("");
  if (type == "REG_DWORD") {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(data.c_str(), &end, 0);
    if (data.empty() || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull || data[0] == '-') {
      return syntaxError("ADD");
    }
    data = std::to_string(n);
  } else if (type != "REG_SZ" && type != "REG_EXPAND_SZ") {
    return syntaxError("ADD");
  }
  if (std::string e = store.put(key, {*a.name, type, data}); !e.empty()) return fail("ERROR: " + e);
  std::printf("The operation completed successfully.\n");
  return 0;
}

int remove(Store& store, const Args& a, const std::string& key) {
  if (!a.name || !a.force) return syntaxError("DELETE");
  bool removed = false;
  if (std::string e = store.remove(key, *a.name, removed); !e.empty()) return fail("ERROR: " + e);
  if (!removed) return fail(kNotFound);
  std::printf("The operation completed successfully.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) {
    std::string op = argc >= 2 ? lowerCase(argv[1]) : "";
    for (char& c : op) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return syntaxError(op.empty() ? "" : op);
  }
  std::optional<std::string> key = canonicalKey(a.key);
  if (!key) return fail("ERROR: Invalid key name.");
  Store store(Paths::forUser());
  if (a.op == "query") return query(store, a, *key);
  if (a.op == "add") return add(store, a, *key);
  if (a.op == "delete") return remove(store, a, *key);
  return syntaxError(a.op);
}
