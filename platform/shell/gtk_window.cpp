// The shell's windows: a GTK window holding one web view, made with the options of its label,
// and the bridge of the page inside it.

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/base/json_text.h"
#include "platform/shell/bridge_script.h"
#include "platform/shell/gtk_shell_internal.h"
#include "platform/shell/page_dialog.h"
#include "platform/shell/tray.h"

namespace korvane::shell {
namespace {

// The one answer of a page's call, given on the shell thread whichever thread answers.
class PageReply : public Reply {
 public:
  // The page's call is answered after the signal handler has returned, perhaps from another
  // thread, so the object takes its own references to WebKit's reply and the script context. They
  // are released by the closure in send, not by the destructor.
  PageReply(GtkShell::Impl& shell, WebKitScriptMessageReply* reply, JSCContext* context)
      : shell_(shell),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // When the last holder lets go without answering, the page still gets an error instead of
  // waiting for good. After a resolve or reject the flag is already set and nothing is sent.
  ~PageReply() override {
    if (!answered_.exchange(true)) send(writeJson({{"ok", false}, {"error", "no answer"}}));
  }
  void resolve(Json value) override {
    // exchange returns the earlier value, so of several threads answering at once only one sees
    // false and goes on; later answers are dropped without a word.
    if (answered_.exchange(true)) return;
    send(writeJson({{"ok", true}, {"value", std::move(value)}}));
  }
  void reject(std::string error) override {
    if (answered_.exchange(true)) return;
    send(writeJson({{"ok", false}, {"error", std::move(error)}}));
  }

 private:
  void send(std::string text) {
    // The pointers are copied out of the object because the closure may run after it is gone: the
    // destructor itself calls send, and a posted closure runs later. Capturing this here would
    // dangle.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    auto answer = [reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      // Gives back the two references taken by the constructor. The answered flag lets send run
      // once per object, so they are released no more than once.
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (shell_.runningHere())
      answer();
    else
      shell_.post(answer);  // after the loop ended, the page is gone anyway
  }

  GtkShell::Impl& shell_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

GdkRGBA rgba(const double c[4]) { return GdkRGBA{c[0], c[1], c[2], c[3]}; }

// A text shorter than the prefix compares unequal, so no length check is needed.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

GtkShellWindow::~GtkShellWindow() = default;

// An external address is passed on unchanged. For the application's own content the leading
// slashes are dropped and one is put back, so "index.html" and "//index.html" both give the origin
// plus "/index.html", and an empty path gives the origin plus "/".
std::string GtkShellWindow::pageUri(const std::string& url) const {
  if (options_.content == WindowOptions::Content::External) return url;
  std::string path = url;
  while (!path.empty() && path[0] == '/') path.erase(0, 1);
  return shell_.config.pageOrigin + "/" + path;
}

// Judges the address the view has now, which navigation can change, so it is asked again for each
// message and event. The slash after the origin matters: without it an origin ending in ":80"
// would also match an address on port 8080.
bool GtkShellWindow::pageIsOwn() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && startsWith(uri, shell_.config.pageOrigin + "/");
}

// Builds from the inside out: content manager, web view, window, signals, and only then the first
// load. The one failure comes before any widget exists, so window_ and view_ are still null when
// false is returned.
bool GtkShellWindow::create(std::string& error) {
  const GtkShellConfig& config = shell_.config;
  bool own = options_.content == WindowOptions::Content::App;
  // The bridge needs both the application's own content and a label in the configured list. An
  // external window gets none even when its label is listed.
  bridge_ = own && std::find(config.bridgeWindows.begin(), config.bridgeWindows.end(),
                             options_.label) != config.bridgeWindows.end();

  content_ = webkit_user_content_manager_new();
  if (bridge_) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_, kBridgeChannel, nullptr)) {
      g_object_unref(content_);
      content_ = nullptr;
      error = "cannot register the page channel";
      return false;
    }
    g_signal_connect(content_,
                     (std::string("script-message-with-reply-received::") + kBridgeChannel).c_str(),
                     G_CALLBACK(onMessageWithReply), this);
    // Script patterns name hosts without ports; the port is held by the checks of navigation
    // and of every message.
    std::string allow = shell_.config.pageOrigin;
    std::size_t port = allow.rfind(':');
    if (port != std::string::npos && port > allow.find("://") + 2) allow.erase(port);
    allow += "/*";
    const gchar* allowList[] = {allow.c_str(), nullptr};
    // Injected at document start, so the bridge is there before the page's own scripts run, and in
    // the top frame only, so embedded frames do not receive it.
    std::string source = bridgeScript(options_.label);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    // The content manager keeps its own reference to the script; this drops the local one.
    webkit_user_script_unref(script);
  }

  // The context and the content manager can be given to a web view only while it is constructed,
  // hence the property list and the channel set up beforehand. content_ keeps its own reference
  // until destroyed().
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.context,
                                       "user-content-manager", content_, "settings",
                                       shell_.settings, nullptr));
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.title.c_str());
  gtk_window_set_decorated(w, options_.decorations);
  gtk_window_set_keep_above(w, options_.alwaysOnTop);
  gtk_window_set_skip_taskbar_hint(w, options_.skipTaskbar);
  gtk_window_set_skip_pager_hint(w, options_.skipTaskbar);
  // This setting lasts beyond the first showing: setFocus reads it back and fails for such a
  // window.
  if (!options_.focused) {
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
  }
  if (shell_.icon != nullptr) gtk_window_set_icon(w, shell_.icon);
  gtk_window_set_default_size(w, static_cast<int>(options_.width),
                              static_cast<int>(options_.height));
  if (!options_.resizable)
    fixSize(static_cast<int>(options_.width), static_cast<int>(options_.height));

  // Transparency wins over the other two cases: a transparent window gets a background of zero
  // alpha, an opaque external one white, and an opaque one of the application the configured
  // colour.
  GdkRGBA background = rgba(config.background);
  if (options_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // The visual has to be chosen before the window is realized. A screen without an alpha visual
    // gives null, and the window then keeps its default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    background = GdkRGBA{0, 0, 0, 0};
  } else if (!own) {
    background = GdkRGBA{1, 1, 1, 1};
  }
  webkit_web_view_set_background_color(view_, &background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // Everything is connected before the load below, so the first navigation already passes through
  // onDecidePolicy. The handlers hold a plain pointer to this object; destroyed() cuts those on
  // the view and the content manager.
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(window_, "realize", G_CALLBACK(onRealize), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);

  webkit_web_view_load_uri(view_, pageUri(options_.url).c_str());
  // The view is shown even in a window that starts hidden, so that a later show() of the window
  // alone brings up the page as well.
  gtk_widget_show(GTK_WIDGET(view_));
  if (options_.visible) gtk_widget_show(window_);
  return true;
}

// The call replaces the hints set earlier, so using this after fixSize lifts the upper limit. The
// window must exist.
void GtkShellWindow::setMinimumSize(int width, int height) {
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// A window of a fixed size is one whose smallest and largest sizes are that size. (GTK's own
// non-resizable windows never shrink below the size they have, so a new size would not take.)
void GtkShellWindow::fixSize(int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// The error for a stopped shell is set beforehand: when onShell refuses, the closure never runs
// and that text is what the caller gets. Capturing by reference works because onShell waits for
// the closure to finish.
Outcome<void> GtkShellWindow::withWidget(const std::function<Outcome<void>(GtkWindow*)>& op) {
  Outcome<void> result = Outcome<void>::failure(kShellStopped);
  shell_.onShell([&] {
    // A caller can hold the shared pointer longer than the widget lives; destroyed() sets window_
    // to null, and later operations end here.
    if (window_ == nullptr) {
      result = Outcome<void>::failure("the window `" + options_.label + "` was closed");
      return;
    }
    result = op(GTK_WINDOW(window_));
  });
  return result;
}

Outcome<void> GtkShellWindow::show() {
  return withWidget([](GtkWindow* w) -> Outcome<void> {
    gtk_widget_show(GTK_WIDGET(w));
    return Outcome<void>::success();
  });
}

Outcome<void> GtkShellWindow::hide() {
  return withWidget([this](GtkWindow* w) -> Outcome<void> {
    hideOrMinimize(w);
    return Outcome<void>::success();
  });
}

void GtkShellWindow::hideOrMinimize(GtkWindow* w) {
  // A hidden window comes back through the tray. Where the desktop shows no tray, a window of
  // the taskbar is minimised instead, so that the window list can bring it back.
  if (!options_.skipTaskbar && !trayHostPresent()) {
    // The flag belongs to the shell, so the line is written once for all windows together.
    if (!shell_.noTrayNoted) {
      shell_.noTrayNoted = true;
      std::fprintf(stderr,
                   "no tray on this desktop (no StatusNotifier host, no system tray): the window "
                   "is minimised instead of hidden\n");
    }
    gtk_window_iconify(w);
    return;
  }
  gtk_widget_hide(GTK_WIDGET(w));
}

Outcome<void> GtkShellWindow::unminimize() {
  return withWidget([](GtkWindow* w) -> Outcome<void> {
    gtk_window_deiconify(w);
    return Outcome<void>::success();
  });
}

Outcome<void> GtkShellWindow::setFocus() {
  return withWidget([this](GtkWindow* w) -> Outcome<void> {
    if (!gtk_window_get_accept_focus(w))
      return Outcome<void>::failure("the window `" + options_.label + "` takes no focus");
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    return Outcome<void>::success();
  });
}

Outcome<void> GtkShellWindow::close() {
  return withWidget([this](GtkWindow*) -> Outcome<void> {
    requestClose();
    return Outcome<void>::success();
  });
}

// The handler runs at once and may set prevented, or destroy the window itself, hence the second
// look at window_. gtk_widget_destroy runs destroyed() before it returns, and that may free this
// object, so nothing may touch members after it.
void GtkShellWindow::requestClose() {
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  shell_.handleWindowEvent(*this, event);
  if (!event.prevented && window_ != nullptr) gtk_widget_destroy(window_);
}

Outcome<void> GtkShellWindow::setInnerSize(double width, double height) {
  return withWidget([&](GtkWindow* w) -> Outcome<void> {
    // Adding a half before the cut rounds to the nearest pixel: 799.6 becomes 800 and 640.4
    // becomes 640.
    int wi = static_cast<int>(width + 0.5), hi = static_cast<int>(height + 0.5);
    options_.width = width;
    options_.height = height;
    // The limits move before the resize; otherwise the old equal minimum and maximum would hold
    // the window at its former size.
    if (!options_.resizable) fixSize(wi, hi);
    gtk_window_resize(w, wi, hi);
    return Outcome<void>::success();
  });
}

Outcome<void> GtkShellWindow::setPosition(double x, double y) {
  return withWidget([&](GtkWindow* w) -> Outcome<void> {
    // The cast cuts towards zero, so a negative coordinate needs the half subtracted: -10.6
    // becomes -11.1 and then -11, where adding a half would give -10.
    gtk_window_move(w, static_cast<int>(x + (x < 0 ? -0.5 : 0.5)),
                    static_cast<int>(y + (y < 0 ? -0.5 : 0.5)));
    return Outcome<void>::success();
  });
}

// An empty region takes no pointer input, so clicks pass to what lies below; a null region removes
// the shape and the whole window takes input again. Before the window is realized there is no GDK
// window to shape.
void GtkShellWindow::applyInputShape() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr) return;
  if (ignoreCursor_) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

Outcome<void> GtkShellWindow::setIgnoreCursorEvents(bool ignore) {
  return withWidget([&](GtkWindow*) -> Outcome<void> {
    ignoreCursor_ = ignore;
    applyInputShape();  // now when realized, else when it is (onRealize)
    return Outcome<void>::success();
  });
}

Outcome<void> GtkShellWindow::navigate(const std::string& url) {
  return withWidget([&](GtkWindow*) -> Outcome<void> {
    webkit_web_view_load_uri(view_, pageUri(url).c_str());
    return Outcome<void>::success();
  });
}

// The outcome of withWidget is dropped: a stopped shell, a closed window and a display without
// monitors all come back as an empty optional.
std::optional<Monitor> GtkShellWindow::currentMonitor() {
  std::optional<Monitor> result;
  withWidget([&](GtkWindow* w) -> Outcome<void> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // A window not yet realized has no place on the screen, so the primary monitor stands in, and
    // after that the first one.
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk)
                                         : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return Outcome<void>::success();
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // The origin is scaled along with the size: an area of 1920 by 1080 at x 1920 with scale 2 is
    // reported as 3840 by 2160 at x 3840.
    int scale = gdk_monitor_get_scale_factor(monitor);
    // GTK measures in logical pixels with a whole scale; the interface speaks physical pixels.
    result = Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                     static_cast<double>(scale)};
    return Outcome<void>::success();
  });
  return result;
}

void GtkShellWindow::deliver(const std::string& event, const std::string& payloadJson) {
  // An event is dropped without an error when the window has no bridge or its view is not on the
  // application's page at this moment.
  if (view_ == nullptr || !bridge_ || !pageIsOwn()) return;
  std::string script = deliverEventScript(event, payloadJson);
  // The length -1 means the script ends at its null byte. No callback is given, so a script that
  // throws in the page goes unnoticed here.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// --- signals ------------------------------------------------------------------------------------

gboolean GtkShellWindow::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // The return value below must stay TRUE even when the close was refused, since FALSE would let
  // GTK destroy the window anyway.
  w->requestClose();
  return TRUE;  // requestClose destroyed the window unless the handler kept it
}

void GtkShellWindow::onDestroy(GtkWidget*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->destroyed();
}

void GtkShellWindow::destroyed() {
  // window_ doubles as the mark that the clean-up is done, so a repeated destroy signal sends no
  // second event.
  if (window_ == nullptr) return;
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
    content_ = nullptr;
  }
  // Others may still hold a reference to the view, and a signal from it would then reach a freed
  // object through the plain pointer.
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  // Both pointers are cleared before the handler hears of the end, so an operation it asks of this
  // window fails as closed instead of touching a dying widget.
  window_ = nullptr;
  view_ = nullptr;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  shell_.handleWindowEvent(*this, event);
  shell_.windowDestroyed(options_.label);  // may drop the last reference to this object
}

gboolean GtkShellWindow::onConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // GTK sends this event for moves too, so only a changed size counts. With 800 by 600 first, a
  // move does nothing, and 1024 by 600 then raises Resized and tells the page.
  if (e->width != w->lastWidth_ || e->height != w->lastHeight_) {
    // A last width of 0 means no size was seen yet: the first one is recorded but is not reported
    // as a resize.
    bool first = w->lastWidth_ == 0;
    w->lastWidth_ = e->width;
    w->lastHeight_ = e->height;
    if (!first) {
      WindowEvent event;
      event.kind = WindowEvent::Kind::Resized;
      w->shell_.handleWindowEvent(*w, event);
      w->deliver(kResizedEvent, "null");
    }
  }
  return FALSE;
}

void GtkShellWindow::onRealize(GtkWidget*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->applyInputShape();
}

gboolean GtkShellWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  if (w->options_.content != WindowOptions::Content::App) return FALSE;
  // Other decisions, such as those on a response, are left to WebKit. They must leave here,
  // because the cast below is valid only for these two types.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  // The application's own windows stay on its own page: any other address is refused.
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  bool own = uri != nullptr && startsWith(uri, w->shell_.config.pageOrigin + "/");
  // A new window is refused even for the application's own address. TRUE says the decision was
  // taken here; FALSE at the end lets WebKit go on with the navigation.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkShellWindow::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  // FALSE leaves the request to the web view's own handling, as there is no window to put a dialog
  // over.
  if (w->window_ == nullptr) return FALSE;
  // Titled with the application's name, as its main window is.
  return showPageDialog(GTK_WINDOW(w->window_), dialog, w->shell_.config.mainWindow.title,
                        w->shell_.pageDialog);
}

GtkWidget* GtkShellWindow::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // pages open no windows of their own
}

gboolean GtkShellWindow::onMessageWithReply(WebKitUserContentManager*, JSCValue* value,
                                            WebKitScriptMessageReply* reply, gpointer self) {
  // TRUE claims the message although its answer may come later; PageReply keeps the reply alive
  // until then.
  static_cast<GtkShellWindow*>(self)->onScriptMessage(value, reply);
  return TRUE;
}

void GtkShellWindow::onScriptMessage(JSCValue* value, WebKitScriptMessageReply* webReply) {
  // Made before any check, so each way out of this method answers the page: by an explicit reject,
  // through the handler, or by the destructor of the reply.
  auto reply = std::make_shared<PageReply>(shell_, webReply, jsc_value_get_context(value));
  // Only the application's own page in a window that may use the bridge is answered.
  if (!bridge_ || !pageIsOwn()) return reply->reject("this page may not use the application");
  if (!jsc_value_is_string(value)) return reply->reject("bad message");
  // The caller owns this text, so it is freed both after a failed parse and after a good one.
  char* text = jsc_value_to_string(value);
  Json message;
  try {
    message = readJson(text);
  } catch (const std::exception& e) {
    g_free(text);
    return reply->reject(std::string("bad message: ") + e.what());
  }
  g_free(text);
  if (!message.is_object()) return reply->reject("bad message");
  // A missing kind reads as empty, matches neither branch below and ends in the last reject.
  std::string kind = message.value("kind", "");
  if (kind == "invoke" && message.contains("command") && message["command"].is_string()) {
    Call call;
    call.name = message["command"].get<std::string>();
    call.args = message.contains("args") ? message["args"] : Json::object();
    call.windowLabel = options_.label;
    // The handler may keep this shared reply and answer after it has returned, from another thread
    // if it likes.
    call.reply = reply;
    call.app = shell_.self;
    // True means the handler took the call, not that it has answered. With no handler set, or with
    // false, the page is told that the command was not found.
    bool taken = shell_.setup.commandHandler && shell_.setup.commandHandler(call);
    if (!taken) reply->reject(commandNotFound(call.name));
    return;
  }
  if (kind == "window" && message.contains("op") && message["op"].is_string()) {
    return answerWindowOp(message["op"].get<std::string>(), reply);
  }
  reply->reject("bad message");
}

void GtkShellWindow::answerWindowOp(const std::string& op, const std::shared_ptr<Reply>& reply) {
  const auto& grants = shell_.config.bridgeGrants;
  // The grant must match in full, for example "window:minimize". It is checked first, so an
  // unknown operation without a grant is reported as not allowed, not as unknown.
  if (std::find(grants.begin(), grants.end(), "window:" + op) == grants.end()) {
    return reply->reject("window." + op + " not allowed");
  }
  // Not null here: the caller has found the page to be its own, which needs view_, and destroyed()
  // clears view_ and window_ together.
  GtkWindow* w = GTK_WINDOW(window_);
  // GTK returns an integer; the cast makes the page receive true or false instead of 1 or 0.
  if (op == "isMaximized") return reply->resolve(static_cast<bool>(gtk_window_is_maximized(w)));
  if (op == "minimize") {
    gtk_window_iconify(w);
  } else if (op == "hide") {
    hideOrMinimize(w);
  } else if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  } else if (op == "close") {
    // The answer goes out first, because closing may take down the page and this object. It
    // therefore says that the request was received, even when the handler then keeps the window.
    reply->resolve(nullptr);
    return requestClose();
  } else if (op == "startDragging") {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return reply->reject("no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The page's message carries no pointer data, so the drag starts as if by the left button at
    // the pointer's present place on the screen.
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  } else {
    return reply->reject("unknown window operation " + op);
  }
  reply->resolve(nullptr);
}

}  // namespace korvane::shell
