#include "platform/shell/gtk_shell.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <vector>

#include "platform/base/json_text.h"
#include "platform/shell/gtk_shell_internal.h"
#include "platform/shell/tray.h"
#include "platform/shell/x11_hotkey.h"

namespace korvane::shell {
namespace {

// Hidden pages keep their timers at full pace: the main window's page goes on polling and
// publishing while the window sits hidden in the tray.
void keepHiddenPagesAwake(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    std::string id = webkit_feature_get_identifier(f);
    if (id == "HiddenPageDOMTimerThrottling" || id == "DOMTimersThrottling") {
      webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

// The page's languages from the user's locale ("de_AT.UTF-8" gives "de-AT", then "de"). The C
// and POSIX locales name no language, and a page asked to format a number in the language "C"
// fails, so they give English.
std::vector<std::string> pageLanguages() {
  std::vector<std::string> out;
  for (const gchar* const* n = g_get_language_names(); *n != nullptr; ++n) {
    std::string name = *n;
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") continue;
    std::replace(name.begin(), name.end(), '_', '-');
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  if (out.empty()) out.push_back("en-US");
  return out;
}

void servePageRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string origin = std::string(kPageOrigin) + "/";
  PageAnswer answer;
  if (uri == nullptr || std::string(uri).compare(0, origin.size(), origin) != 0 ||
      path == nullptr || !impl->config.servePage) {
    answer = {404, "not found", "text/plain; charset=utf-8"};
  } else {
    answer = impl->config.servePage(path);
  }
  GBytes* bytes = g_bytes_new(answer.bytes.data(), answer.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.bytes.size()));
  webkit_uri_scheme_response_set_status(response, answer.status,
                                        answer.status == 200   ? "OK"
                                        : answer.status == 404 ? "Not Found"
                                                               : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, answer.mimeType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer.mimeType.c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GdkPixbuf* loadIcon(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

struct Job {
  std::function<void()> fn;
  GtkShell::Impl* impl = nullptr;
  std::promise<bool> done;
};

gboolean runJob(gpointer data) {
  auto& job = *static_cast<std::shared_ptr<Job>*>(data);
  bool run = !job->impl->isStopped();
  if (run) job->fn();
  job->done.set_value(run);
  return G_SOURCE_REMOVE;
}

void dropJob(gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); }

void attach(const std::shared_ptr<Job>& job) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runJob, new std::shared_ptr<Job>(job), dropJob);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace

// --- Impl ---------------------------------------------------------------------------------------

GtkShell::Impl::~Impl() {
  tray.reset();
  if (icon != nullptr) g_object_unref(icon);
  if (settings != nullptr) g_object_unref(settings);
  if (context != nullptr) g_object_unref(context);
  if (loop != nullptr) g_main_loop_unref(loop);
}

bool GtkShell::Impl::isStopped() {
  std::lock_guard<std::mutex> l(stateMutex);
  return stopped;
}

bool GtkShell::Impl::runningHere() const { return std::this_thread::get_id() == shellThread; }

bool GtkShell::Impl::onShell(const std::function<void()>& fn) {
  if (runningHere()) {
    fn();
    return true;
  }
  if (isStopped()) return false;
  auto job = std::make_shared<Job>();
  job->fn = fn;
  job->impl = this;
  std::future<bool> done = job->done.get_future();
  attach(job);
  return done.get();
}

bool GtkShell::Impl::post(std::function<void()> fn) {
  if (isStopped()) return false;
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  job->impl = this;
  attach(job);
  return true;
}

std::shared_ptr<GtkShellWindow> GtkShell::Impl::find(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

std::shared_ptr<GtkShellWindow> GtkShell::Impl::makeWindow(const WindowOptions& options,
                                                           std::string& error) {
  if (windows.count(options.label) != 0) {
    error = "a window with the label `" + options.label + "` already exists";
    return nullptr;
  }
  auto w = std::make_shared<GtkShellWindow>(*this, options);
  windows[options.label] = w;
  if (!w->create(error)) {
    windows.erase(options.label);
    return nullptr;
  }
  return w;
}

void GtkShell::Impl::windowDestroyed(const std::string& label) {
  auto keep = find(label);  // the window object outlives its own destroy handler
  windows.erase(label);
  if (keep) post([keep] {});
}

void GtkShell::Impl::handleWindowEvent(GtkShellWindow& window, WindowEvent& event) {
  if (setup.windowEventHandler) setup.windowEventHandler(window, event);
}

// --- GtkShell -----------------------------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

GtkShell::~GtkShell() = default;

std::unique_ptr<GtkShell> GtkShell::build(ShellSetup setup, GtkShellConfig config,
                                          std::shared_ptr<X11HotKey> hotKey, std::string& error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    error = display != nullptr && *display != '\0'
                ? std::string("cannot open the display ") + display
                : std::string("no display (DISPLAY is not set)");
    return nullptr;
  }
  if (!setup.popupCss.empty()) {
    GtkCssProvider* css = gtk_css_provider_new();
    // A stylesheet GTK cannot read leaves the desktop theme's look; nothing else depends on it.
    if (gtk_css_provider_load_from_data(css, setup.popupCss.c_str(), -1, nullptr)) {
      gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(css);
  }
  auto impl = std::make_unique<Impl>();
  impl->setup = std::move(setup);
  impl->config = std::move(config);
  impl->hotKey = std::move(hotKey);
  impl->shellThread = std::this_thread::get_id();
  impl->loop = g_main_loop_new(nullptr, FALSE);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", impl->config.dataDir.c_str(), "base-cache-directory",
      impl->config.cacheDir.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::vector<std::string> languages = pageLanguages();
  std::vector<const gchar*> languageList;
  for (const std::string& l : languages) languageList.push_back(l.c_str());
  languageList.push_back(nullptr);
  webkit_web_context_set_preferred_languages(impl->context, languageList.data());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  webkit_web_context_register_uri_scheme(impl->context, kPageScheme, servePageRequest, impl.get(),
                                         nullptr);

  impl->settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(impl->settings, TRUE);
  webkit_settings_set_enable_developer_extras(impl->settings, FALSE);
  keepHiddenPagesAwake(impl->settings);

  impl->icon = loadIcon(impl->config.iconPng);
  if (impl->icon != nullptr) gtk_window_set_default_icon(impl->icon);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

bool GtkShell::runningOnShellThread() const { return impl_->runningHere(); }

int GtkShell::run() {
  Impl& s = *impl_;
  std::string error;
  auto main = s.makeWindow(s.config.mainWindow, error);
  if (!main) {
    std::fprintf(stderr, "error while building the app: %s\n", error.c_str());
    return 101;
  }
  if (s.config.minWidth > 0 || s.config.minHeight > 0) {
    main->setMinimumSize(s.config.minWidth, s.config.minHeight);
  }
  if (s.hotKey && s.setup.onShortcut) {
    if (Outcome<void> e = s.hotKey->grab(s.setup.onShortcut); !e.ok()) {
      std::fprintf(stderr, "pause hotkey unavailable: %s\n", e.error().c_str());
    }
  }
  if (s.setup.setup) {
    if (Outcome<void> e = s.setup.setup(*this); !e.ok()) {
      std::fprintf(stderr, "error: the application's setup failed: %s\n", e.error().c_str());
      return 101;
    }
  }
  if (!s.exitCode) g_main_loop_run(s.loop);

  if (s.setup.runEventHandler) s.setup.runEventHandler(RunEvent::Exit);
  {
    std::lock_guard<std::mutex> l(s.stateMutex);
    s.stopped = true;
  }
  // Work handed over meanwhile is answered (refused), so that no caller waits for ever.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (s.hotKey) s.hotKey->release();
  return s.exitCode.value_or(0);
}

std::shared_ptr<Window> GtkShell::window(const std::string& label) {
  std::shared_ptr<Window> w;
  impl_->onShell([&] { w = impl_->find(label); });
  return w;
}

std::shared_ptr<Window> GtkShell::createWindow(const WindowOptions& options, std::string& error) {
  std::shared_ptr<Window> w;
  error = kShellStopped;
  impl_->onShell([&] {
    error.clear();
    w = impl_->makeWindow(options, error);
  });
  return w;
}

Outcome<void> GtkShell::emitAll(const std::string& event, const Json& payload) {
  std::string json = writeJson(payload);
  Impl* s = impl_.get();
  bool taken = s->post([s, event, json] {
    for (auto& [label, w] : s->windows) w->deliver(event, json);
  });
  if (!taken) return Outcome<void>::failure(kShellStopped);
  return Outcome<void>::success();
}

bool GtkShell::requestExit(int code) {
  Impl* s = impl_.get();
  auto quit = [s, code] {
    if (s->exitCode) return;
    if (s->setup.runEventHandler) s->setup.runEventHandler(RunEvent::ExitRequested);
    s->exitCode = code;
    g_main_loop_quit(s->loop);
  };
  if (s->runningHere()) {
    quit();
    return true;
  }
  return s->post(quit);
}

Outcome<void> GtkShell::createTray(TraySpec spec) {
  Outcome<void> result = Outcome<void>::failure(kShellStopped);
  impl_->onShell([&] {
    if (impl_->tray) {
      result = Outcome<void>::failure("a tray icon with the id `" + spec.id + "` already exists");
      return;
    }
    std::string error;
    impl_->tray = Tray::create(std::move(spec), impl_->icon, impl_->config.iconPng,
                               impl_->config.dataDir, error);
    result = impl_->tray ? Outcome<void>::success() : Outcome<void>::failure(error);
  });
  return result;
}

void GtkShell::injectTrayMenu(const std::string& itemId) {
  impl_->onShell([&] {
    if (impl_->tray) impl_->tray->activateItem(itemId);
  });
}

void GtkShell::injectTrayIcon(const TrayIconEvent& event) {
  impl_->onShell([&] {
    if (impl_->tray) impl_->tray->deliverIcon(event);
  });
}

std::string GtkShell::trayBusName() {
  std::string name;
  impl_->onShell([&] { name = impl_->tray ? impl_->tray->busName() : ""; });
  return name;
}

std::string GtkShell::trayKind() {
  std::string kind;
  impl_->onShell([&] { kind = impl_->tray ? impl_->tray->kind() : ""; });
  return kind;
}

std::string GtkShell::pageDialog() {
  std::string text;
  impl_->onShell([&] { text = pageDialogText(impl_->pageDialog); });
  return text;
}

bool GtkShell::answerPageDialog(bool accept) {
  bool answered = false;
  impl_->onShell([&] { answered = shell::answerPageDialog(impl_->pageDialog, accept); });
  return answered;
}

bool GtkShell::saveScreenshot(const std::string& path, const std::string& label) {
  bool ok = false;
  impl_->onShell([&] {
    GdkWindow* root = gdk_get_default_root_window();
    GdkRectangle area{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
    if (!label.empty()) {
      auto w = impl_->find(label);
      GdkWindow* gdk = w && w->widget() != nullptr ? gtk_widget_get_window(w->widget()) : nullptr;
      if (gdk == nullptr) return;
      gdk_window_get_frame_extents(gdk, &area);
    }
    GdkPixbuf* p = gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
    ok = p != nullptr && gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
    if (p != nullptr) g_object_unref(p);
  });
  return ok;
}

unsigned long GtkShell::xid(const std::string& label) {
  unsigned long id = 0;
  impl_->onShell([&] {
    auto w = impl_->find(label);
    if (!w || w->widget() == nullptr) return;
    GdkWindow* gdk = gtk_widget_get_window(w->widget());
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) id = GDK_WINDOW_XID(gdk);
  });
  return id;
}

namespace {

struct Evaluation {
  std::promise<Outcome<std::string>> result;
};

void evaluated(GObject* view, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (value == nullptr) {
    e->result.set_value(
        Outcome<std::string>::failure(error != nullptr ? error->message : "failed"));
    if (error != nullptr) g_error_free(error);
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  e->result.set_value(Outcome<std::string>::success(json != nullptr ? json : "undefined"));
  g_free(json);
  g_object_unref(value);
}

}  // namespace

Outcome<std::string> GtkShell::evaluate(const std::string& label, const std::string& script,
                                        std::chrono::milliseconds timeout) {
  auto* e = new Evaluation;
  std::future<Outcome<std::string>> result = e->result.get_future();
  bool started = false;
  impl_->onShell([&] {
    auto w = impl_->find(label);
    if (!w || w->view() == nullptr) return;
    // A function body, so that the script may await and its value may be a promise.
    std::string body = "return (async () => { return (" + script + "); })();";
    webkit_web_view_call_async_javascript_function(w->view(), body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, evaluated, e);
    started = true;
  });
  if (!started) {
    delete e;
    return Outcome<std::string>::failure("no window `" + label + "`");
  }
  if (result.wait_for(timeout) != std::future_status::ready) {
    return Outcome<std::string>::failure("the page did not answer in time");
  }
  return result.get();
}

}  // namespace korvane::shell
