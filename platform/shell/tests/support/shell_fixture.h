#pragma once
// One GTK shell per test program, running on a thread of its own as the shell's thread, with a
// small page of the tests served from its own origin. Tests skip themselves without a display.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/gtk_shell.h"
#include "platform/shell/x11_hotkey.h"

namespace korvane::testing {

struct ShellRecord {
  std::mutex mutex;
  std::vector<std::string> events;  // window events, tray events, shortcut events
  void add(std::string e) {
    std::lock_guard<std::mutex> l(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(mutex);
    return std::move(events);
  }
  int count(const std::string& e) {
    std::lock_guard<std::mutex> l(mutex);
    int n = 0;
    for (auto& x : events) n += x == e;
    return n;
  }
};

class ShellFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static shell::GtkShell& app() { return *shell_; }
  // Evaluates `script` in the page of `label` and answers the JSON text of its value.
  static std::string eval(const std::string& label, const std::string& script);
  // Waits (up to 20 s) until `script` gives `expected` in the page of `label`.
  static bool waitForPage(const std::string& label, const std::string& script,
                          const std::string& expected);
  static bool waitFor(const std::function<bool()>& condition, int seconds = 20);
  static std::string dataDir() { return dataDir_; }

  static inline std::unique_ptr<shell::GtkShell> shell_;
  static inline std::thread thread_;
  static inline ShellRecord record_;
  static inline std::string dataDir_;
  static inline bool keepMainOnClose_ = true;
};

}  // namespace korvane::testing
