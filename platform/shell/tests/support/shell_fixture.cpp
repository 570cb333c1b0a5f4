/*
 * Runs one GTK shell on a background thread while the tests drive it from their own.
 * SetUpTestSuite builds the shell there, waits on a promise until setup has run, then waits for
 * the main page to load. Callbacks on the shell's side append lines to record_, which locks
 * itself; tests read them back and poll pages with eval() and waitFor(). TearDownTestSuite asks
 * the loop to exit before it joins the thread.
 */
#include "shell_fixture.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "platform/tests/support/file_text.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// The tests' page: a counter on a 100 ms timer, a click counter, and the app events it got.
constexpr const char* kTestPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title>
<style>html,body{margin:0;height:100%;background:#0d0f12;color:#e8eef5;font:20px sans-serif}
header{height:40px;background:#1b2230}</style></head>
<body><header data-korvane-drag-region>title bar <button id="b">x</button></header>
<p id="t">shell test page</p>
<script>
window.ticks = 0; window.clicks = 0; window.got = [];
setInterval(() => { window.ticks++; }, 100);
document.addEventListener("mousedown", () => { window.clicks++; });
if (window.__KORVANE_SHELL__) {
  window.__KORVANE_SHELL__.listen("remote-control", (p) => window.got.push(p));
}
</script></body></html>)html";

// mkdtemp writes the chosen name over the X's, so the template must be a writable array; the
// returned string copies it before the array goes. If no folder can be made, /tmp itself is the
// answer.
std::string makeDataDir() {
  char tmpl[] = "/tmp/korvane-shell-test-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d != nullptr ? d : "/tmp";
}

}  // namespace

void ShellFixture::SetUpTestSuite() {
  const char* display = std::getenv("DISPLAY");
  // Without a display no thread starts and shell_ stays null, which SetUp() and
  // TearDownTestSuite() both test for.
  if (display == nullptr || *display == '\0') return;
  dataDir_ = makeDataDir();
  std::promise<bool> built;
  auto ready = built.get_future();
  thread_ = std::thread([&built] {
    shell::ShellSetup setup;
    // True means the command was taken and its reply is or will be given; names not listed here
    // return false.
    setup.commandHandler = [](const shell::Call& call) {
      if (call.name == "echo") {
        call.reply->resolve(call.args);
        return true;
      }
      if (call.name == "fail") {
        call.reply->reject("plain failure text");
        return true;
      }
      if (call.name == "label") {
        call.reply->resolve(call.windowLabel);
        return true;
      }
      if (call.name == "later") {  // answered from another thread
        // The detached thread may outlive this call and its `call` argument, so it captures a
        // reply of its own.
        auto reply = call.reply;
        std::thread([reply] { reply->resolve("from a worker"); }).detach();
        return true;
      }
      return false;
    };
    setup.windowEventHandler = [](shell::Window& w, shell::WindowEvent& e) {
      const char* kind = e.kind == shell::WindowEvent::Kind::CloseRequested ? "close"
                         : e.kind == shell::WindowEvent::Kind::Destroyed    ? "destroyed"
                                                                            : "resized";
      // Recorded before the close is decided, so a prevented close still leaves "main close" in
      // the record.
      record_.add(w.label() + " " + kind);
      if (e.kind == shell::WindowEvent::Kind::CloseRequested && w.label() == "main" &&
          keepMainOnClose_) {
        e.prevented = true;
        w.hide();
      }
    };
    setup.runEventHandler = [](shell::RunEvent e) {
      record_.add(e == shell::RunEvent::Exit ? "run exit" : "run exit-requested");
    };
    // Fulfils the promise that SetUpTestSuite blocks on. The promise is a local captured by
    // reference, which holds because that function cannot go on before a value is set.
    setup.setup = [&built](shell::App&) -> Outcome<void> {
      built.set_value(true);
      return Outcome<void>::success();
    };
    shell::GtkShellConfig config;
    config.dataDir = dataDir_ + "/data";
    config.cacheDir = dataDir_ + "/cache";
    config.mainWindow.label = "main";
    config.mainWindow.url = "index.html";
    config.mainWindow.title = "Korvane";
    config.mainWindow.width = 1280;
    config.mainWindow.height = 820;
    config.mainWindow.decorations = false;
    config.minWidth = 1024;
    config.minHeight = 680;
    // The same colour as the test page's #0d0f12, as fractions: 13/255 is about 0.051, 15/255
    // about 0.059 and 18/255 about 0.071.
    config.background[0] = 0x0d / 255.0;
    config.background[1] = 0x0f / 255.0;
    config.background[2] = 0x12 / 255.0;
    config.iconPng = fileText(std::string(KORVANE_SOURCE_DIR) + "/app/config/icons/32x32.png");
    config.bridgeWindows = {"main", "card"};
    config.bridgeGrants = {"window:minimize", "window:toggleMaximize", "window:close",
                           "window:hide",     "window:isMaximized",    "window:startDragging"};
    config.servePage = [](const std::string& path) {
      if (path == "/index.html" || path == "/") {
        return shell::PageAnswer{200, kTestPage, "text/html; charset=utf-8"};
      }
      return shell::PageAnswer{404, "not found", "text/plain"};
    };
    std::string error;
    shell_ = shell::GtkShell::build(std::move(setup), std::move(config), nullptr, error);
    if (!shell_) {
      ADD_FAILURE() << error;
      // Without this value the test thread would wait in ready.get() for ever.
      built.set_value(false);
      return;
    }
    shell_->run();
  });
  if (!ready.get()) {
    thread_.join();
    shell_.reset();
    return;
  }
  // eval() answers JSON text, so the expected string carries its own quotes.
  ASSERT_TRUE(waitForPage("main", "location.href + ' ' + document.readyState",
                          "\"korvane://app/index.html complete\""));
}

void ShellFixture::TearDownTestSuite() {
  if (!shell_) return;
  shell_->requestExit(0);
  thread_.join();
  // The shell object stays: GTK objects that still refer to it are torn down with the process.
  (void)shell_.release();
}

void ShellFixture::SetUp() {
  if (!shell_) GTEST_SKIP() << "no display";
}

// A failed evaluation becomes text that starts with "error: ", so waitForPage() sees a mismatch
// and tries again instead of stopping.
std::string ShellFixture::eval(const std::string& label, const std::string& script) {
  Outcome<std::string> r = shell_->evaluate(label, script);
  return r.ok() ? r.value() : "error: " + r.error();
}

// Checks the condition on the calling thread about every 50 ms. The last check after the deadline
// means that even 0 seconds tests it once.
bool ShellFixture::waitFor(const std::function<bool()>& condition, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

bool ShellFixture::waitForPage(const std::string& label, const std::string& script,
                               const std::string& expected) {
  return waitFor([&] { return eval(label, script) == expected; });
}

}  // namespace korvane::testing
