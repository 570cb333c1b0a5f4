#include "platform/registry/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/base/file_replacement.h"
#include "platform/base/held_fd.h"
#include "platform/base/regular_file.h"

namespace korvane::registry {
namespace {

using Json = nlohmann::json;

std::string errnoText(const std::string& what, int code) {
  return what + ": " + std::strerror(code);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithName(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && sameName(text.substr(0, prefix.size()), prefix);
}

// Whether `path` is the key `key` or a key below it.
bool inTree(std::string_view path, std::string_view key) {
  return sameName(path, key) ||
         (path.size() > key.size() && startsWithName(path, key) && path[key.size()] == '\\');
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Creates `dir` and its missing parents (mode 0700).
int makeDirs(const std::string& dir) {
  if (dir.empty()) return 0;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// An flock held for the life of the object.
class FileLock {
 public:
  FileLock(const std::string& path, int how) {
    if (int e = makeDirs(parentOf(path)); e != 0) {
      error_ = errnoText(parentOf(path), e);
      return;
    }
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_) {
      error_ = errnoText(path, errno);
      return;
    }
    while (::flock(fd_.get(), how) != 0) {
      if (errno != EINTR) {
        error_ = errnoText(path, errno);
        return;
      }
    }
  }
  const std::string& error() const { return error_; }

 private:
  platform::HeldFd fd_;
  std::string error_;
};

// Writes `text` to a fresh temporary file beside `path` and renames it over `path`.
std::string replaceFile(const std::string& path, const std::string& text) {
  if (int e = makeDirs(parentOf(path)); e != 0) return errnoText(parentOf(path), e);
  if (int e = platform::replaceFileContents(path, text, 0600); e != 0) return errnoText(path, e);
  return {};
}

// Bounds of the files read here: the store holds a few settings and uninstall entries, an
// autostart entry a few lines.
constexpr std::size_t kMaxStoreBytes = 4 << 20;
constexpr std::size_t kMaxEntryBytes = 64 << 10;

// The whole file, or none when it does not exist; `error` is set when it cannot be read, is not a
// regular file (a FIFO would block the read for good) or is larger than `maxBytes`.
std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes,
                                    std::string& error) {
  platform::WholeFile file = platform::readRegularFile(path, maxBytes);
  switch (file.fault) {
    case platform::WholeFile::Fault::None:
      return std::move(file.bytes);
    case platform::WholeFile::Fault::System:
      if (file.error != ENOENT) error = errnoText(path, file.error);
      break;
    case platform::WholeFile::Fault::NotRegular:
      error = path + ": not a regular file";
      break;
    case platform::WholeFile::Fault::TooLarge:
      error = path + ": larger than " + platform::sizeText(maxBytes);
      break;
  }
  return std::nullopt;
}

// --- the store file ---------------------------------------------------------------------------

std::string loadStore(const Paths& paths, Json& store) {
  std::string error;
  std::optional<std::string> text = readFile(paths.storeFile, kMaxStoreBytes, error);
  if (!error.empty()) return error;
  store = Json::object();
  if (!text || text->empty()) return {};
  try {
    store = Json::parse(*text);
  } catch (const Json::exception& e) {
    return paths.storeFile + ": " + e.what();
  }
  if (!store.is_object()) return paths.storeFile + ": not a registry store";
  // Each key holds a list of values whose name, type and data are texts.
  for (auto key = store.begin(); key != store.end(); ++key) {
    const auto isText = [](const Json& v, const char* member) {
      return !v.contains(member) || v[member].is_string();
    };
    const bool good =
        key.value().is_array() &&
        std::all_of(key.value().begin(), key.value().end(), [&](const Json& v) {
          return v.is_object() && isText(v, "name") && isText(v, "type") && isText(v, "data");
        });
    if (!good) return paths.storeFile + ": not a registry store (key " + key.key() + ")";
  }
  return {};
}

std::vector<Value> valuesOf(const Json& entry) {
  std::vector<Value> out;
  for (const Json& v : entry) {
    Value value{v.value("name", ""), v.value("type", "REG_SZ"), v.value("data", "")};
    out.push_back(std::move(value));
  }
  return out;
}

Json toJson(const std::vector<Value>& values) {
  Json out = Json::array();
  for (const Value& v : values)
    out.push_back({{"name", v.name}, {"type", v.type}, {"data", v.data}});
  return out;
}

// The store's spelling of `key`, when it holds the key in any letter case.
std::optional<std::string> storedKey(const Json& store, const std::string& key) {
  for (auto it = store.begin(); it != store.end(); ++it) {
    if (sameName(it.key(), key)) return it.key();
  }
  return std::nullopt;
}

// --- autostart entries ----------------------------------------------------------------------

bool isRunKey(const std::string& key) { return sameName(key, kRunKey); }

bool usableEntryName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || c == '\0' || c == '\n' || c == '\r'; });
}

struct Entry {
  std::string file;
  std::string name;
};

// The autostart files of the folder, with the names of the values they stand for.
std::vector<Entry> autostartFiles(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string file = e->d_name;
    const std::string suffix = ".desktop";
    if (file.size() <= suffix.size() ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    out.push_back({dir + "/" + file, file.substr(0, file.size() - suffix.size())});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The command line of an autostart file; none when it holds no enabled Exec line.
std::optional<std::string> entryCommandLine(const std::string& file) {
  // An entry that cannot be read (not a regular file, too large) stands for no value.
  std::string error;
  std::optional<std::string> text = readFile(file, kMaxEntryBytes, error);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line, group;
  std::optional<std::string> exec;
  bool hidden = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      group = line;
      continue;
    }
    if (group != "[Desktop Entry]") continue;
    if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") hidden = true;
  }
  if (!exec || hidden) return std::nullopt;
  return commandLineFromExec(*exec);
}

std::vector<Value> autostartValues(const Paths& paths) {
  std::vector<Value> out;
  for (const Entry& e : autostartFiles(paths.autostartDir)) {
    if (auto data = entryCommandLine(e.file)) out.push_back({e.name, "REG_SZ", *data});
  }
  return out;
}

std::optional<Entry> findEntry(const Paths& paths, const std::string& name) {
  for (const Entry& e : autostartFiles(paths.autostartDir)) {
    // Each value is a file of a case-sensitive folder: only the exact name is this value's.
    if (e.name == name && entryCommandLine(e.file)) return e;
  }
  return std::nullopt;
}

std::string putEntry(const Paths& paths, const Value& value) {
  if (value.type != "REG_SZ" && value.type != "REG_EXPAND_SZ") {
    return "an autostart entry holds a command line (REG_SZ)";
  }
  if (!usableEntryName(value.name)) return "an autostart entry cannot be named " + value.name;
  std::optional<std::string> exec = execLineFor(value.data);
  if (!exec) return "an autostart entry cannot start " + value.data;
  std::string file = paths.autostartDir + "/" + value.name + ".desktop";
  if (std::optional<Entry> old = findEntry(paths, value.name)) file = old->file;
  std::string text = "[Desktop Entry]\nType=Application\nName=" + value.name + "\nExec=" + *exec +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return replaceFile(file, text);
}

// --- command lines ----------------------------------------------------------------------------

// Splits a command line: the first word may be quoted; later words are separated by blanks, and
// a double quote groups blanks into a word (the quotes themselves are dropped).
std::optional<std::vector<std::string>> splitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i == line.size()) return std::nullopt;
  if (line[i] == '"') {
    std::size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    words.emplace_back(line.substr(i + 1, close - i - 1));
    i = close + 1;
    if (i < line.size() && !isBlank(line[i])) return std::nullopt;
  } else {
    std::size_t end = i;
    while (end < line.size() && !isBlank(line[end])) ++end;
    words.emplace_back(line.substr(i, end - i));
    i = end;
  }
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::string word;
    bool quoted = false;
    for (; i < line.size() && (quoted || !isBlank(line[i])); ++i) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else {
        word += line[i];
      }
    }
    if (quoted) return std::nullopt;
    words.push_back(std::move(word));
  }
  if (words.front().empty()) return std::nullopt;
  return words;
}

std::string execWord(const std::string& word) {
  std::string out;
  bool quote = word.empty();
  for (char c : word) {
    if (std::strchr(" \t\"'\\><~|&;$*?#()`", c) != nullptr) quote = true;
  }
  for (char c : word) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return quote ? "\"" + out + "\"" : out;
}

}  // namespace

Paths Paths::forUser() {
  std::string config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    config = std::string(home != nullptr ? home : "") + "/.config";
  }
  return {config + "/korvane/registry.json", config + "/korvane/registry.lock",
          config + "/autostart"};
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> canonicalKey(std::string_view key) {
  std::size_t slash = key.find('\\');
  std::string_view root = key.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? "" : key.substr(slash);
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  if (rest.find("\\\\") != std::string_view::npos) return std::nullopt;
  std::string full;
  if (sameName(root, "HKCU") || sameName(root, "HKEY_CURRENT_USER")) {
    full = "HKEY_CURRENT_USER";
  } else if (sameName(root, "HKLM") || sameName(root, "HKEY_LOCAL_MACHINE")) {
    full = "HKEY_LOCAL_MACHINE";
  } else {
    return std::nullopt;
  }
  return full + std::string(rest);
}

std::optional<std::string> execLineFor(std::string_view commandLine) {
  if (commandLine.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> words = splitCommandLine(commandLine);
  if (!words) return std::nullopt;
  std::string exec;
  for (const std::string& w : *words) exec += (exec.empty() ? "" : " ") + execWord(w);
  // The value of a desktop entry escapes its backslashes once more.
  std::string out;
  for (char c : exec) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

std::optional<std::string> commandLineFromExec(std::string_view exec) {
  std::string value;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      value += exec[i];
      continue;
    }
    char c = exec[++i];
    value += c == 's' ? ' ' : c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && isBlank(value[i])) ++i;
    if (i == value.size()) break;
    std::string word;
    if (value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        word += value[i];
      }
      if (i == value.size()) return std::nullopt;
      ++i;
    } else {
      for (; i < value.size() && !isBlank(value[i]); ++i) word += value[i];
    }
    std::string unescaped;
    for (std::size_t k = 0; k < word.size(); ++k) {
      unescaped += word[k];
      if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
    }
    words.push_back(std::move(unescaped));
  }
  if (words.empty()) return std::nullopt;
  std::string line = "\"" + words.front() + "\"";
  for (std::size_t k = 1; k < words.size(); ++k) {
    const std::string& w = words[k];
    bool quote = w.empty() || w.find_first_of(" \t") != std::string::npos;
    line += " " + (quote ? "\"" + w + "\"" : w);
  }
  return line;
}

std::string Store::find(const std::string& key, const std::string& name,
                        std::optional<Value>& out) {
  out.reset();
  FileLock lock(paths_.lockFile, LOCK_SH);
  if (!lock.error().empty()) return lock.error();
  if (isRunKey(key)) {
    if (std::optional<Entry> e = findEntry(paths_, name)) {
      out = Value{e->name, "REG_SZ", *entryCommandLine(e->file)};
    }
    return {};
  }
  Json store;
  if (std::string e = loadStore(paths_, store); !e.empty()) return e;
  std::optional<std::string> k = storedKey(store, key);
  if (!k) return {};
  for (const Value& v : valuesOf(store[*k])) {
    if (sameName(v.name, name)) out = v;
  }
  return {};
}

std::string Store::put(const std::string& key, const Value& value) {
  FileLock lock(paths_.lockFile, LOCK_EX);
  if (!lock.error().empty()) return lock.error();
  if (isRunKey(key)) return putEntry(paths_, value);
  Json store;
  if (std::string e = loadStore(paths_, store); !e.empty()) return e;
  std::string k = storedKey(store, key).value_or(key);
  std::vector<Value> values = valuesOf(store.value(k, Json::array()));
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const Value& v) { return sameName(v.name, value.name); });
  if (it != values.end()) {
    it->type = value.type;
    it->data = value.data;
  } else {
    values.push_back(value);
  }
  store[k] = toJson(values);
  return replaceFile(paths_.storeFile, store.dump(2) + "\n");
}

std::string Store::remove(const std::string& key, const std::string& name, bool& removed) {
  removed = false;
  FileLock lock(paths_.lockFile, LOCK_EX);
  if (!lock.error().empty()) return lock.error();
  if (isRunKey(key)) {
    std::optional<Entry> e = findEntry(paths_, name);
    if (!e) return {};
    if (::unlink(e->file.c_str()) != 0) return errnoText(e->file, errno);
    removed = true;
    return {};
  }
  Json store;
  if (std::string e = loadStore(paths_, store); !e.empty()) return e;
  std::optional<std::string> k = storedKey(store, key);
  if (!k) return {};
  std::vector<Value> values = valuesOf(store[*k]);
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const Value& v) { return sameName(v.name, name); });
  if (it == values.end()) return {};
  values.erase(it);
  if (values.empty()) {
    store.erase(*k);
  } else {
    store[*k] = toJson(values);
  }
  removed = true;
  return replaceFile(paths_.storeFile, store.dump(2) + "\n");
}

std::string Store::listTree(const std::string& key, std::vector<KeyValues>& out, bool& exists) {
  out.clear();
  exists = false;
  FileLock lock(paths_.lockFile, LOCK_SH);
  if (!lock.error().empty()) return lock.error();
  Json store;
  if (std::string e = loadStore(paths_, store); !e.empty()) return e;
  std::vector<KeyValues> all;
  for (auto it = store.begin(); it != store.end(); ++it) {
    if (!isRunKey(it.key())) all.push_back({it.key(), valuesOf(it.value())});
  }
  // The autostart folder is read only when the Run key is in the tree asked for.
  if (inTree(kRunKey, key)) {
    std::vector<Value> values = autostartValues(paths_);
    if (!values.empty()) all.push_back({kRunKey, std::move(values)});
  }
  for (KeyValues& kv : all) {
    if (inTree(kv.key, key)) {
      exists = true;
      out.push_back(std::move(kv));
    }
  }
  // A key that is a prefix of stored keys exists as a parent even without values of its own.
  std::sort(out.begin(), out.end(), [](const KeyValues& a, const KeyValues& b) {
    std::string la = a.key, lb = b.key;
    std::transform(la.begin(), la.end(), la.begin(), lower);
    std::transform(lb.begin(), lb.end(), lb.begin(), lower);
    return la < lb;
  });
  return {};
}

}  // namespace korvane::registry
