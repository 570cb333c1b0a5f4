#pragma once
// The registry of this system: a small store of keys and named values (REG_SZ, REG_EXPAND_SZ,
// REG_DWORD) kept in one JSON file below the user's configuration folder. Every change takes an
// exclusive lock, writes a temporary file and renames it over the store, so a crash never leaves
// half a store behind.
//
// The current user's Run key (kRunKey) is not kept in the file: each of its values is a desktop
// autostart entry
// ($XDG_CONFIG_HOME/autostart/NAME.desktop) whose Exec line holds the value's command line, so
// that "start with the desktop" works on a Linux desktop.
//
// Key paths start with a root, HKEY_CURRENT_USER (HKCU) or HKEY_LOCAL_MACHINE (HKLM); key and
// value names are compared without regard to ASCII case, except the Run key's values: each is a
// file of a case-sensitive folder, found, written and deleted by its exact name only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::registry {

struct Value {
  std::string name;
  std::string type;  // "REG_SZ", "REG_EXPAND_SZ" or "REG_DWORD"
  std::string data;  // REG_DWORD: the number in decimal
};

struct KeyValues {
  std::string key;  // the full path with the long root name
  std::vector<Value> values;
};

struct Paths {
  std::string storeFile;
  std::string lockFile;
  std::string autostartDir;
  // Below $XDG_CONFIG_HOME (when absolute), else below $HOME/.config.
  static Paths forUser();
};

// The key path with its root written out in full ("HKCU\X" -> "HKEY_CURRENT_USER\X"), without a
// trailing backslash; none when the root is not one of the two.
std::optional<std::string> canonicalKey(std::string_view key);

bool sameName(std::string_view a, std::string_view b);

// The path of the current user's Run key.
inline constexpr const char* kRunKey =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class Store {
 public:
  explicit Store(Paths paths) : paths_(std::move(paths)) {}

  // Each operation answers an empty text on success, else what went wrong. `key` must be a
  // canonical path (canonicalKey).
  std::string find(const std::string& key, const std::string& name, std::optional<Value>& out);
  std::string put(const std::string& key, const Value& value);
  // `removed` tells whether the value existed.
  std::string remove(const std::string& key, const std::string& name, bool& removed);
  // `key` and every key below it that holds values, in order of their paths; `exists` is false
  // when neither `key` nor anything below it is known.
  std::string listTree(const std::string& key, std::vector<KeyValues>& out, bool& exists);

 private:
  Paths paths_;
};

// The autostart entry's Exec line for a command line ("\"/a b/prog\" --minimized"), and back.
// Both answer none for a command line that an entry cannot hold.
std::optional<std::string> execLineFor(std::string_view commandLine);
std::optional<std::string> commandLineFromExec(std::string_view exec);

}  // namespace korvane::registry
