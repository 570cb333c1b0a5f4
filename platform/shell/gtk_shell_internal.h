#pragma once
// What the parts of the GTK shell share: the shell's state, its window class and the hand-over of
// work to the shell's thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/shell/gtk_shell.h"
#include "platform/shell/page_dialog.h"

namespace korvane::shell {

class Tray;
class GtkShellWindow;

// The text of an operation asked for after the event loop ended.
inline constexpr const char* kShellStopped = "the desktop shell has stopped";

struct GtkShell::Impl {
  ShellSetup setup;
  GtkShellConfig config;
  std::shared_ptr<X11HotKey> hotKey;
  GtkShell* self = nullptr;
  std::thread::id shellThread;

  std::mutex stateMutex;
  bool stopped = false;  // the loop ended: work handed over afterwards is refused

  // Shell thread only.
  GMainLoop* loop = nullptr;
  std::optional<int> exitCode;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  GdkPixbuf* icon = nullptr;
  std::map<std::string, std::shared_ptr<GtkShellWindow>> windows;
  std::unique_ptr<Tray> tray;
  PageDialogSlot pageDialog;  // the page's open alert, confirm or prompt
  bool noTrayNoted = false;   // the line that no tray is there was written

  ~Impl();
  // Runs `fn` on the shell thread and waits for it; false (without running it) when the loop has
  // ended.
  bool onShell(const std::function<void()>& fn);
  // Runs `fn` later on the shell thread; false when the loop has ended.
  bool post(std::function<void()> fn);
  bool isStopped();
  bool runningHere() const;

  std::shared_ptr<GtkShellWindow> find(const std::string& label);
  std::shared_ptr<GtkShellWindow> makeWindow(const WindowOptions& options, std::string& error);
  void windowDestroyed(const std::string& label);
  void handleWindowEvent(GtkShellWindow& window, WindowEvent& event);
};

class GtkShellWindow : public Window {
 public:
  GtkShellWindow(GtkShell::Impl& shell, WindowOptions options)
      : shell_(shell), options_(std::move(options)) {}
  ~GtkShellWindow() override;

  std::string label() const override { return options_.label; }
  Outcome<void> show() override;
  Outcome<void> hide() override;
  Outcome<void> unminimize() override;
  Outcome<void> setFocus() override;
  Outcome<void> close() override;
  Outcome<void> setInnerSize(double width, double height) override;
  Outcome<void> setPosition(double x, double y) override;
  Outcome<void> setIgnoreCursorEvents(bool ignore) override;
  Outcome<void> navigate(const std::string& url) override;
  std::optional<Monitor> currentMonitor() override;

  // Shell thread only.
  bool create(std::string& error);
  void requestClose();
  bool hasBridge() const { return bridge_; }
  void deliver(const std::string& event, const std::string& payloadJson);
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  void setMinimumSize(int width, int height);
  void fixSize(int width, int height);

 private:
  // Runs `op` on the shell thread with the window's widget; the error when the window is gone or
  // the loop has ended.
  Outcome<void> withWidget(const std::function<Outcome<void>(GtkWindow*)>& op);
  std::string pageUri(const std::string& url) const;
  bool pageIsOwn() const;
  void onScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void answerWindowOp(const std::string& op, const std::shared_ptr<Reply>& reply);
  void applyInputShape();
  void hideOrMinimize(GtkWindow* w);
  void destroyed();

  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void onRealize(GtkWidget*, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean onMessageWithReply(WebKitUserContentManager*, JSCValue*,
                                     WebKitScriptMessageReply*, gpointer self);

  GtkShell::Impl& shell_;
  WindowOptions options_;
  bool bridge_ = false;
  bool ignoreCursor_ = false;
  int lastWidth_ = 0;
  int lastHeight_ = 0;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
};

}  // namespace korvane::shell
