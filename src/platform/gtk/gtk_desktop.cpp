#include "platform/gtk/gtk_desktop.hpp"

#include "platform/gtk/context_menu.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/asset_protocol.hpp"
#include "platform/gtk/bridge_script.hpp"

namespace buildloft::platform::gtk {

namespace {

namespace fs = std::filesystem;

std::string gerror_text(GError* err) {
  std::string s = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return s;
}

struct WindowRec {
  class GtkDesktop* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool program = false;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
};

class GtkDesktop final : public Desktop {
 public:
  ~GtkDesktop() override = default;

  Status build(DesktopConfig config) override;
  int run(std::function<void()> on_ready) override;
  void shutdown() override;

  Status create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status focus(std::string_view label) override;
  Result<json> window_query(std::string_view label, std::string_view query) override;
  void emit(std::string_view event, const json& payload) override;
  Status listen(std::string_view label, std::string_view event, std::uint64_t handler) override;
  Status unlisten(std::string_view label, std::string_view event, std::uint64_t handler) override;
  Status create_tray(const TrayConfig& config, std::function<void(std::string_view)> on_item) override;
  Result<json> pick_files(std::string_view label, const FolderDialogOptions& options) override;
  Status open_external(std::string_view url) override;
  bool allow_asset(const std::string& file) override { return assets_.allow(file); }
  void request_exit(int code) override;
  void post(std::function<void()> fn) override;

  // Called by the GTK signal handlers.
  void on_script_message(WindowRec* rec, JSCValue* value, WebKitScriptMessageReply* reply);
  bool on_close_request(WindowRec* rec);
  void on_destroyed(WindowRec* rec);
  gboolean on_decide_policy(WindowRec* rec, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_scheme_request(WebKitURISchemeRequest* request);
  void on_asset_request(WebKitURISchemeRequest* request);
  WebKitWebView* automation_view();

 private:
  bool on_gui_thread() const { return std::this_thread::get_id() == gui_thread_; }

  // Runs f on the GUI thread and waits; gives up when the loop has stopped.
  template <class F>
  auto on_gui(F f) -> decltype(f());

  WindowRec* find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  bool shows_program_page(const WindowRec& rec) const {
    const char* uri = webkit_web_view_get_uri(rec.view);
    return rec.program && uri && config_.is_program_page(uri);
  }

  DesktopConfig config_;
  std::thread::id gui_thread_;
  std::atomic<bool> loop_running_{false};
  std::atomic<bool> exiting_{false};
  int exit_code_ = 0;
  WebKitWebContext* context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  std::function<void(std::string_view)> on_tray_item_;
  AssetScope assets_;
};

void finish_request(WebKitURISchemeRequest* request, PageResponse r) {
  const gsize size = r.body.size();
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes =
      g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

template <class F>
auto GtkDesktop::on_gui(F f) -> decltype(f()) {
  using R = decltype(f());
  if (on_gui_thread()) return f();
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<R> result;
  };
  auto shared = std::make_shared<Shared>();
  post([shared, f = std::move(f)]() mutable {
    R r = f();
    std::lock_guard lock(shared->m);
    shared->result.emplace(std::move(r));
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->m);
  while (!shared->result) {
    if (shared->cv.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout && !loop_running_ &&
        !shared->result)
      return R(fail("The window system has stopped"));
  }
  return std::move(*shared->result);
}

// Signal trampolines.

void script_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  rec->owner->on_script_message(rec, value, reply);
}

gboolean script_message_with_reply_cb(WebKitUserContentManager* m, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
  script_message_cb(m, value, reply, data);
  return TRUE;
}

gboolean release_context_menu_cb(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  remove_navigation_items(menu);
  return FALSE;
}

gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  return rec->owner->on_close_request(rec) ? TRUE : FALSE;
}

void view_close_cb(WebKitWebView*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (!rec->owner->on_close_request(rec)) gtk_widget_destroy(rec->window);
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  rec->owner->on_destroyed(rec);
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  return rec->owner->on_decide_policy(rec, decision, type);
}

void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowRec*>(data)->listeners.clear();
}

void scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkDesktop*>(data)->on_scheme_request(request);
}

void asset_scheme_cb(WebKitURISchemeRequest* request, gpointer data);

WebKitWebView* create_automation_view_cb(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkDesktop*>(data)->automation_view();
}

void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quorlenix Buildloft");
  webkit_application_info_set_version(info, 2, 2, 2);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_automation_view_cb), data);
}

gboolean unix_signal_cb(gpointer data) {
  static_cast<GtkDesktop*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

void tray_item_cb(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "buildloft-id"));
  auto* fn = static_cast<std::function<void(std::string_view)>*>(data);
  if (id && *fn) (*fn)(id);
}

Status GtkDesktop::build(DesktopConfig config) {
  config_ = std::move(config);
  gui_thread_ = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialise GTK: cannot open the display");
  g_set_prgname(config_.app_id.c_str());
  g_set_application_name(config_.product_name.c_str());

  WebKitWebsiteDataManager* data = nullptr;
  if (!config_.data_dir.empty()) {
    data = webkit_website_data_manager_new("base-data-directory", config_.data_dir.c_str(), "base-cache-directory",
                                           config_.cache_dir.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.packaged_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.packaged_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
  webkit_web_context_register_uri_scheme(context_, config_.packaged_scheme.c_str(), scheme_cb, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, "asset", asset_scheme_cb, this, nullptr);

  if (config_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(automation_started_cb), this);
  }

  if (config_.window_icon_rgba.size() == 32 * 32 * 4) {
    GBytes* bytes = g_bytes_new(config_.window_icon_rgba.data(), config_.window_icon_rgba.size());
    icon_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
  }

  g_unix_signal_add(SIGTERM, unix_signal_cb, this);
  g_unix_signal_add(SIGINT, unix_signal_cb, this);
  return {};
}

int GtkDesktop::run(std::function<void()> on_ready) {
  auto* ready = new std::function<void()>(std::move(on_ready));
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      ready, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  loop_running_ = true;
  if (!exiting_) gtk_main();
  loop_running_ = false;
  return exit_code_;
}

void GtkDesktop::shutdown() {
  for (auto& [label, rec] : windows_) {
    g_signal_handlers_disconnect_by_data(rec->window, rec.get());
    g_signal_handlers_disconnect_by_data(rec->view, rec.get());
    gtk_widget_destroy(rec->window);
  }
  windows_.clear();
  if (indicator_) g_object_unref(indicator_);
  indicator_ = nullptr;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void GtkDesktop::post(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkDesktop::request_exit(int code) {
  post([this, code] {
    if (exiting_.exchange(true)) return;
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
  });
}

Status GtkDesktop::create_window(const WindowConfig& wc) {
  return on_gui([this, wc]() -> Status {
    if (find(wc.label)) return fail(fmt::format("a window with label `{}` already exists", wc.label));
    auto rec = std::make_unique<WindowRec>();
    rec->owner = this;
    rec->label = wc.label;
    rec->program = wc.program_page;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (wc.program_page) {
      WebKitUserScript* script =
          webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "buildloft", nullptr);
      g_signal_connect(ucm, "script-message-with-reply-received::buildloft",
                       G_CALLBACK(script_message_with_reply_cb), rec.get());
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, config_.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    const bool automated = config_.automation && wc.label == "main";
    rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             ucm, "settings", settings, "is-controlled-by-automation", automated,
                                             nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);

    rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(rec->window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(rec->window), static_cast<int>(wc.width), static_cast<int>(wc.height));
    if (wc.min_width && wc.min_height) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(*wc.min_width);
      hints.min_height = static_cast<int>(*wc.min_height);
      gtk_window_set_geometry_hints(GTK_WINDOW(rec->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (icon_) gtk_window_set_icon(GTK_WINDOW(rec->window), icon_);
    gtk_container_add(GTK_CONTAINER(rec->window), GTK_WIDGET(rec->view));

    g_signal_connect(rec->window, "delete-event", G_CALLBACK(delete_event_cb), rec.get());
    g_signal_connect(rec->window, "destroy", G_CALLBACK(destroy_cb), rec.get());
    g_signal_connect(rec->view, "close", G_CALLBACK(view_close_cb), rec.get());
    g_signal_connect(rec->view, "decide-policy", G_CALLBACK(decide_policy_cb), rec.get());
    g_signal_connect(rec->view, "load-changed", G_CALLBACK(load_changed_cb), rec.get());
    if (!config_.developer_tools)
      g_signal_connect(rec->view, "context-menu", G_CALLBACK(release_context_menu_cb), nullptr);

    webkit_web_view_load_uri(rec->view, wc.url.c_str());
    gtk_widget_show(GTK_WIDGET(rec->view));
    if (wc.visible) gtk_widget_show(rec->window);
    if (wc.visible && wc.focus) gtk_window_present(GTK_WINDOW(rec->window));
    windows_.emplace(wc.label, std::move(rec));
    return {};
  });
}

bool GtkDesktop::has_window(std::string_view label) {
  auto r = on_gui([this, l = std::string(label)]() -> Result<bool> { return find(l) != nullptr; });
  return r && *r;
}

Result<bool> GtkDesktop::is_visible(std::string_view label) {
  return on_gui([this, l = std::string(label)]() -> Result<bool> {
    WindowRec* rec = find(l);
    if (!rec) return fail("window not found");
    return gtk_widget_get_visible(rec->window) != FALSE;
  });
}

#define BUILDLOFT_WINDOW_OP(name, body)                                          \
  Status GtkDesktop::name(std::string_view label) {                              \
    return on_gui([this, l = std::string(label)]() -> Status {                   \
      WindowRec* rec = find(l);                                                  \
      if (!rec) return fail("window not found");                                 \
      GtkWindow* w = GTK_WINDOW(rec->window);                                    \
      body;                                                                      \
      return {};                                                                 \
    });                                                                          \
  }

BUILDLOFT_WINDOW_OP(show, gtk_widget_show(GTK_WIDGET(w)))
BUILDLOFT_WINDOW_OP(hide, gtk_widget_hide(GTK_WIDGET(w)))
BUILDLOFT_WINDOW_OP(unminimize, gtk_window_deiconify(w))
BUILDLOFT_WINDOW_OP(focus, gtk_window_present(w))
#undef BUILDLOFT_WINDOW_OP

Result<json> GtkDesktop::window_query(std::string_view label, std::string_view query) {
  return on_gui([this, l = std::string(label), q = std::string(query)]() -> Result<json> {
    WindowRec* rec = find(l);
    if (!rec) return fail("window not found");
    GtkWindow* w = GTK_WINDOW(rec->window);
    GdkWindow* gdk = gtk_widget_get_window(rec->window);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    const int scale = gtk_widget_get_scale_factor(rec->window);
    if (q == "title") return std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    if (q == "is_visible") return gtk_widget_get_visible(rec->window) != FALSE;
    if (q == "is_focused") return gtk_window_is_active(w) != FALSE;
    if (q == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (q == "is_maximized") return gtk_window_is_maximized(w) != FALSE;
    if (q == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (q == "is_resizable") return gtk_window_get_resizable(w) != FALSE;
    if (q == "is_decorated") return gtk_window_get_decorated(w) != FALSE;
    if (q == "is_closable" || q == "is_minimizable" || q == "is_maximizable") return true;
    if (q == "scale_factor") return static_cast<double>(scale);
    if (q == "inner_size") {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(rec->view), &a);
      return json{{"width", a.width * scale}, {"height", a.height * scale}};
    }
    if (q == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      return json{{"width", width * scale}, {"height", height * scale}};
    }
    if (q == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      return nullptr;
    }
    return fail("unknown window query");
  });
}

void GtkDesktop::emit(std::string_view event, const json& payload) {
  std::string message = json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, json::error_handler_t::replace);
  post([this, e = std::string(event), message = std::move(message)] {
    for (auto& [label, rec] : windows_) {
      auto it = rec->listeners.find(e);
      if (it == rec->listeners.end() || it->second.empty() || !shows_program_page(*rec)) continue;
      const std::string script =
          "(m=>window.__BUILDLOFT__&&window.__BUILDLOFT__.__emit(m.event,m.payload))(" + message + ")";
      webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

Status GtkDesktop::listen(std::string_view label, std::string_view event, std::uint64_t handler) {
  return on_gui([this, l = std::string(label), e = std::string(event), handler]() -> Status {
    WindowRec* rec = find(l);
    if (!rec) return fail("window not found");
    rec->listeners[e].insert(handler);
    return {};
  });
}

Status GtkDesktop::unlisten(std::string_view label, std::string_view event, std::uint64_t handler) {
  return on_gui([this, l = std::string(label), e = std::string(event), handler]() -> Status {
    WindowRec* rec = find(l);
    if (!rec) return fail("window not found");
    if (auto it = rec->listeners.find(e); it != rec->listeners.end()) it->second.erase(handler);
    return {};
  });
}

Status GtkDesktop::create_tray(const TrayConfig& tc, std::function<void(std::string_view)> on_item) {
  return on_gui([this, tc, on_item = std::move(on_item)]() mutable -> Status {
    on_tray_item_ = std::move(on_item);
    std::string icon_dir, icon_name;
    if (tc.icon_rgba.size() == static_cast<std::size_t>(tc.icon_width * tc.icon_height * 4) && !config_.cache_dir.empty()) {
      // The indicator takes icons by name from a folder.
      const fs::path dir = config_.cache_dir.parent_path() / "tray";
      std::error_code ec;
      fs::create_directories(dir, ec);
      GBytes* bytes = g_bytes_new(tc.icon_rgba.data(), tc.icon_rgba.size());
      GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, tc.icon_width, tc.icon_height,
                                                 tc.icon_width * 4);
      g_bytes_unref(bytes);
      if (!ec && gdk_pixbuf_save(pix, (dir / "buildloft-tray.png").c_str(), "png", nullptr, nullptr)) {
        icon_dir = dir.string();
        icon_name = "buildloft-tray";
      }
      g_object_unref(pix);
    }
    indicator_ = app_indicator_new(tc.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("failed to create the tray icon");
    if (!icon_dir.empty()) {
      app_indicator_set_icon_theme_path(indicator_, icon_dir.c_str());
      app_indicator_set_icon_full(indicator_, icon_name.c_str(), tc.tooltip.c_str());
    }
    app_indicator_set_title(indicator_, tc.tooltip.c_str());
    tray_menu_ = gtk_menu_new();
    for (const TrayItem& item : tc.items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      if (!mi) return fail("failed to create a tray menu item");
      g_object_set_data_full(G_OBJECT(mi), "buildloft-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(tray_item_cb), &on_tray_item_);
      gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), mi);
      gtk_widget_show(mi);
    }
    app_indicator_set_menu(indicator_, GTK_MENU(tray_menu_));
    // Without a tray host the indicator simply stays unseen.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  });
}

Result<json> GtkDesktop::pick_files(std::string_view label, const FolderDialogOptions& options) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<json>> result;
  };
  auto shared = std::make_shared<Shared>();
  auto started = on_gui([this, l = std::string(label), options, shared]() -> Status {
    WindowRec* rec = find(l);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), rec ? GTK_WINDOW(rec->window) : nullptr,
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    if (options.default_path) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.default_path->c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* keep = new std::shared_ptr<Shared>(shared);
    g_object_set_data_full(G_OBJECT(dialog), "buildloft-multiple", GINT_TO_POINTER(options.multiple ? 1 : 0), nullptr);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto& sh = *static_cast<std::shared_ptr<Shared>*>(data);
          const bool multiple = g_object_get_data(G_OBJECT(d), "buildloft-multiple") != nullptr;
          json out = nullptr;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            json list = json::array();
            for (GSList* it = files; it; it = it->next) {
              list.push_back(static_cast<char*>(it->data));
              g_free(it->data);
            }
            g_slist_free(files);
            if (multiple)
              out = list;
            else if (!list.empty())
              out = list[0];
          }
          {
            std::lock_guard lock(sh->m);
            sh->result.emplace(out);
          }
          sh->cv.notify_all();
          g_object_unref(d);
        }),
        keep, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return {};
  });
  if (!started) return fail(started.error());
  std::unique_lock lock(shared->m);
  while (!shared->result) {
    if (shared->cv.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout && !loop_running_)
      return fail("The window system has stopped");
  }
  return std::move(*shared->result);
}

Status GtkDesktop::open_external(std::string_view url) {
  if (!config_.opener_allows || !config_.opener_allows(url)) return fail("Not allowed to open " + std::string(url));
  return on_gui([u = std::string(url)]() -> Status {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) return fail(gerror_text(err));
    return {};
  });
}

void GtkDesktop::on_script_message(WindowRec* rec, JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* uri = webkit_web_view_get_uri(rec->view);
  if (!rec->program || !uri || !config_.is_program_page(uri)) {
    webkit_script_message_reply_return_error_message(reply, "Calls are only accepted from the application's pages");
    return;
  }
  Call call;
  call.caller = {rec->label, uri};
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return;
  }
  char* text = jsc_value_to_string(value);
  json message = json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return;
  }
  call.command = message["cmd"].get<std::string>();
  call.args = message.contains("args") ? std::move(message["args"]) : json::object();
  const auto bytes = message.find("bytes");
  call.bytes_payload = bytes != message.end() && bytes->is_boolean() && bytes->get<bool>();

  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  call.reply = [this, reply, js](Result<ordered_json> answer) {
    std::string text;
    bool ok = answer.has_value();
    if (ok)
      text = answer->dump(-1, ' ', false, json::error_handler_t::replace);
    else
      text = std::move(answer.error());
    auto deliver = [reply, js, ok, text = std::move(text)] {
      if (ok) {
        GBytes* bytes = g_bytes_new_static(text.data(), text.size());
        JSCValue* v = jsc_value_new_string_from_bytes(js, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (on_gui_thread())
      deliver();
    else
      post(std::move(deliver));
  };
  config_.on_call(std::move(call));
}

bool GtkDesktop::on_close_request(WindowRec* rec) {
  if (exiting_) return true;
  return config_.on_window_event && config_.on_window_event(rec->label, WindowEvent::CloseRequested);
}

void GtkDesktop::on_destroyed(WindowRec* rec) {
  auto it = windows_.find(rec->label);
  if (it != windows_.end() && it->second.get() == rec) {
    auto owned = std::move(it->second);
    windows_.erase(it);
  }
}

gboolean GtkDesktop::on_decide_policy(WindowRec* rec, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // target=_blank links go to the user's browser; no window is created.
    if (config_.opener_allows && config_.opener_allows(target)) (void)open_external(target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!rec->program) return FALSE;
  if (config_.is_program_page(target) || target == "about:blank") return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkDesktop::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  finish_request(request, config_.serve_packaged(uri ? uri : ""));
}

void GtkDesktop::on_asset_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
  finish_request(request, serve_asset(assets_, uri ? uri : "",
                                      range ? std::optional<std::string_view>(range) : std::nullopt));
}

void asset_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkDesktop*>(data)->on_asset_request(request);
}

WebKitWebView* GtkDesktop::automation_view() {
  WindowRec* rec = find("main");
  return rec ? rec->view : nullptr;
}

}  // namespace

std::unique_ptr<Desktop> make_gtk_desktop() { return std::make_unique<GtkDesktop>(); }

}  // namespace buildloft::platform::gtk
