// Windows and their web views: the page bridge, navigation policy and automation.
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "core/uuid.hpp"
#include "platform/gtk/bridge_script.hpp"
#include "platform/gtk/context_menu.hpp"
#include "platform/gtk/desktop_impl.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/page_message.hpp"
#include "platform/web_link.hpp"

namespace buildloft::platform::gtk {

namespace {

using UserScriptPtr = GPtr<WebKitUserScript, webkit_user_script_unref>;
using AppInfoPtr = GPtr<WebKitApplicationInfo, webkit_application_info_unref>;
using ScriptReplyPtr = GPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

}  // namespace

// A page message waiting to be read, or the place of a large call: while
// `waiting` its text is still to come (`posted` once its POST is being read),
// then `message` holds it, parsed.
struct DeferredMessage {
  Caller caller;
  GObjectRef<JSCValue> value;
  ScriptReplyPtr reply;
  std::string ticket;
  bool waiting = false;
  bool posted = false;
  std::optional<Result<PageMessage>> message;
};

// A large call's POST, read and parsed on a worker thread. The WebKit
// objects are let go on the GUI thread, when the reading is over.
struct PostedText {
  GObjectRef<WebKitURISchemeRequest> request;
  GObjectRef<GInputStream> body;
  std::size_t expect = 0;
  std::string origin;
  std::weak_ptr<GtkDesktop*> desktop;
  std::shared_ptr<DeferredMessage> waiting;
  // Set by the worker.
  Status read;
  Result<PageMessage> message = fail(std::string());
};

// The answer of a large call, kept for the page until it asks with the
// call's ticket, or the page's request for it, kept until the answer comes.
struct LargeAnswer {
  std::string label;
  std::uint64_t document = 0;
  std::optional<PageAnswer> answer;
  GObjectRef<JSCContext> js;
  ScriptReplyPtr reply;
};

namespace {

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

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

gboolean script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  return rec->owner->on_script_dialog(rec, dialog) ? TRUE : FALSE;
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
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (rec->owner->allows_response(*rec, WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (!webkit_navigation_action_is_redirect(action)) rec->gesture = webkit_navigation_action_is_user_gesture(action);
  const Navigation navigation{.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                              .reload = webkit_navigation_action_get_navigation_type(action) ==
                                        WEBKIT_NAVIGATION_TYPE_RELOAD,
                              .target = uri ? uri : ""};
  if (rec->owner->allows_navigation(*rec, navigation)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void drag_data_received_cb(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer rec) {
  static_cast<WindowRec*>(rec)->owner->on_drag_data(static_cast<WindowRec*>(rec), context, data);
}

// Runs before any handler of a "drag-drop" emission: the web view's own
// handler ends the emission.
gboolean drag_drop_hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer desktop) {
  if (n >= 2 && GTK_IS_WIDGET(g_value_get_object(&params[0])) && GDK_IS_DRAG_CONTEXT(g_value_get_object(&params[1])))
    static_cast<GtkDesktop*>(desktop)->on_drop(GTK_WIDGET(g_value_get_object(&params[0])),
                                               GDK_DRAG_CONTEXT(g_value_get_object(&params[1])));
  return TRUE;
}

// The size a window first opens at: what was asked, within the work area of
// the monitor it opens on (the one under the pointer, where window managers
// place new windows), but never below its minimum.
std::pair<int, int> first_size(GtkWidget* window, const WindowConfig& wc) {
  int width = static_cast<int>(wc.width), height = static_cast<int>(wc.height);
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) width = std::min(width, area.width);
    if (area.height > 0) height = std::min(height, area.height);
  }
  if (wc.min_width && wc.min_height) {
    width = std::max(width, static_cast<int>(*wc.min_width));
    height = std::max(height, static_cast<int>(*wc.min_height));
  }
  return {width, height};
}

void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* rec = static_cast<WindowRec*>(data);
    rec->owner->on_new_document(rec);
  }
}

// Events reach a page in batches: one call hands it the JSON text of a list
// of messages, which the page parses once and dispatches in order.
constexpr const char* kDeliverEvents = "window.__BUILDLOFT__ && window.__BUILDLOFT__.__emitBatch(m);";
// At most this many bytes of messages in one call, unless one message is larger.
constexpr std::size_t kEventCallBytes = 4u << 20;
// Calls on their way to one page; further events wait and join the next call.
constexpr int kEventCallsInFlight = 2;

using DesktopToken = std::weak_ptr<GtkDesktop*>;

void events_delivered_cb(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<DesktopToken> token(static_cast<DesktopToken*>(data));
  GErrorHolder error;
  if (JSCValue* value =
          webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()))
    g_object_unref(value);
  if (const auto desktop = token->lock()) (*desktop)->on_events_delivered(WEBKIT_WEB_VIEW(source));
}

#ifdef BUILDLOFT_TEST_HOOKS
WebKitWebView* create_automation_view_cb(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkDesktop*>(data)->automation_view();
}

void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  AppInfoPtr info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), "Quorlenix Buildloft");
  webkit_application_info_set_version(info.get(), 2, 2, 2);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_automation_view_cb), data);
}
#endif

}  // namespace

Status GtkDesktop::create_window(const WindowConfig& wc) {
  return on_gui([this, wc]() -> Status {
    if (find(wc.label)) return fail(fmt::format("a window with label `{}` already exists", wc.label));
    auto rec = std::make_unique<WindowRec>();
    rec->owner = this;
    rec->label = wc.label;
    rec->program = wc.program_page;
    rec->hide_on_close = wc.hide_on_close;

    GObjectRef<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    if (wc.program_page) {
      const std::string bridge = bridge_script(media_ ? media_->base() : std::string());
      UserScriptPtr script(webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
      webkit_user_content_manager_add_script(ucm.get(), script.get());
      // Which terminal renderer suits the GL in use.
      UserScriptPtr renderer(webkit_user_script_new(graphics_script(graphics()).c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
      webkit_user_content_manager_add_script(ucm.get(), renderer.get());
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "buildloft", nullptr);
      g_signal_connect(ucm.get(), "script-message-with-reply-received::buildloft",
                       G_CALLBACK(script_message_with_reply_cb), rec.get());
    }
    GObjectRef<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), config_.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    // The main window's terminals paste from their menu and keys; no other page reads the clipboard.
    if (wc.program_page && wc.label == "main")
      webkit_settings_set_javascript_can_access_clipboard(settings.get(), TRUE);
    // Composited through a software rasterizer, every frame costs more CPU
    // and memory than drawing the page without GL.
    if (!accelerated_compositing(graphics()))
      webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef BUILDLOFT_TEST_HOOKS
    const bool automated = config_.automation && (wc.label == "main" || wc.join_automation);
    rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", ucm.get(), "settings", settings.get(),
                                             "is-controlled-by-automation", automated, nullptr));
#else
    rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", ucm.get(), "settings", settings.get(), nullptr));
#endif

    rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(rec->window), wc.title.c_str());
    const auto [width, height] = first_size(rec->window, wc);
    gtk_window_set_default_size(GTK_WINDOW(rec->window), width, height);
    if (wc.min_width && wc.min_height) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(*wc.min_width);
      hints.min_height = static_cast<int>(*wc.min_height);
      gtk_window_set_geometry_hints(GTK_WINDOW(rec->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (icon_) gtk_window_set_icon(GTK_WINDOW(rec->window), icon_.get());
    gtk_container_add(GTK_CONTAINER(rec->window), GTK_WIDGET(rec->view));

    g_signal_connect(rec->window, "delete-event", G_CALLBACK(delete_event_cb), rec.get());
    g_signal_connect(rec->window, "destroy", G_CALLBACK(destroy_cb), rec.get());
    g_signal_connect(rec->view, "close", G_CALLBACK(view_close_cb), rec.get());
    g_signal_connect(rec->view, "decide-policy", G_CALLBACK(decide_policy_cb), rec.get());
    if (wc.download_unsupported) download_unsupported_responses(*rec);
    g_signal_connect(rec->view, "load-changed", G_CALLBACK(load_changed_cb), rec.get());
    if (wc.program_page) {
      g_signal_connect(rec->view, "drag-data-received", G_CALLBACK(drag_data_received_cb), rec.get());
      g_signal_connect(rec->view, "script-dialog", G_CALLBACK(script_dialog_cb), rec.get());
    } else {
      show_load_failures(*rec);
    }
    if (!config_.developer_tools)
      g_signal_connect(rec->view, "context-menu", G_CALLBACK(release_context_menu_cb), nullptr);

    apply_window_extras(*rec, wc);
    if (!wc.program_page) ask_before_downloads(*rec);
    if (!wc.program_page && !rec->navigation_filter) keep_to_origins(*rec, wc.url);
    rec->shell_load = rec->shell_address = wc.url;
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

Status GtkDesktop::present(std::string_view label, std::string_view launch_token) {
  return on_gui([this, l = std::string(label), token = std::string(launch_token)]() -> Status {
    WindowRec* rec = find(l);
    if (!rec) return fail("window not found");
    GtkWindow* w = GTK_WINDOW(rec->window);
    // On a mapped window this also completes the launch's startup notification.
    if (!token.empty()) gtk_window_set_startup_id(w, token.c_str());
    gtk_window_present(w);
    return {};
  });
}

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

bool GtkDesktop::shows_program_page(const WindowRec& rec) const {
  const char* uri = webkit_web_view_get_uri(rec.view);
  return rec.program && uri && config_.is_program_page(uri);
}

void GtkDesktop::send_events(WindowRec& rec) {
  if (!shows_program_page(rec)) {
    rec.outgoing.clear();
    return;
  }
  while (rec.calls_in_flight < kEventCallsInFlight && !rec.outgoing.empty()) {
    std::string batch = "[";
    std::size_t taken = 0;
    while (!rec.outgoing.empty() && (taken == 0 || taken + rec.outgoing.front().size() <= kEventCallBytes)) {
      const std::string& message = rec.outgoing.front();
      if (taken > 0) batch += ',';
      batch += message;
      taken += message.size();
      rec.outgoing.pop_front();
    }
    batch += ']';
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(batch.c_str()));
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    std::string().swap(batch);
    webkit_web_view_call_async_javascript_function(rec.view, kDeliverEvents, -1, arguments, nullptr, nullptr, nullptr,
                                                   events_delivered_cb, new DesktopToken(alive_));
    g_variant_unref(arguments);
    ++rec.calls_in_flight;
  }
}

void GtkDesktop::on_events_delivered(WebKitWebView* view) {
  for (auto& [label, rec] : windows_) {
    if (rec->view != view) continue;
    --rec->calls_in_flight;
    if (!rec->outgoing.empty()) send_events(*rec);
    return;
  }
}

void GtkDesktop::on_new_document(WindowRec* rec) {
  // A new document starts without listeners, and gets no event of the old one.
  rec->listeners.clear();
  rec->outgoing.clear();
  rec->document = ++last_document_;
  document_changed(rec->label, rec->document);
  drop_tickets([&](const DeferredMessage& m) { return m.caller.label == rec->label; });
  drop_answers_of(rec->label);
}

namespace {

// A ticket whose text has not come within this time lapses, and the messages
// behind it go on.
guint g_ticket_ms = 10000;
// Answer bytes their page has not fetched within this time are let go.
guint g_answer_bytes_ms = 60000;

// "scheme://host" of a page's address.
std::string origin_of(std::string_view uri) {
  const std::size_t host = uri.find("://");
  if (host == std::string_view::npos) return {};
  return std::string(uri.substr(0, uri.find('/', host + 3)));
}

void answer_request(WebKitURISchemeRequest* request, int status, std::string text, const std::string& origin) {
  PageResponse r;
  r.status = status;
  r.headers = {{"Content-Type", status == 200 ? "application/json" : "text/plain; charset=utf-8"},
               {"Cache-Control", "no-store"}};
  if (!origin.empty()) r.headers.emplace_back("Access-Control-Allow-Origin", origin);
  r.body = std::move(text);
  finish_scheme_request(request, std::move(r));
}

// A script string of `text`, which the value copies.
GObjectRef<JSCValue> script_text(JSCContext* js, std::string_view text) {
  const GBytesPtr bytes(g_bytes_new_static(text.data(), text.size()));
  return GObjectRef<JSCValue>(jsc_value_new_string_from_bytes(js, bytes.get()));
}

// Reads a request's whole body into `out`; `expect` is its announced size, if
// any: room is reserved for it, and filled only as the body comes.
Status read_body(GInputStream* body, std::string& out, std::size_t expect) {
  constexpr std::size_t kStep = 1 << 20;
  std::size_t have = 0;
  out.reserve(expect + kStep);
  for (;;) {
    if (out.size() - have < kStep / 16) out.resize(have + kStep);
    GErrorHolder error;
    const gssize n = g_input_stream_read(body, out.data() + have, out.size() - have, nullptr, error.out());
    if (n < 0) return fail(error.text());
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return {};
}

}  // namespace

void GtkDesktop::on_script_message(WindowRec* rec, JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* uri = webkit_web_view_get_uri(rec->view);
  // The address is checked once for as long as the page stays.
  if (uri && rec->checked_uri != uri) {
    rec->checked_uri = uri;
    rec->checked_program = config_.is_program_page(uri);
  }
  if (!rec->program || !uri || !rec->checked_program) {
    webkit_script_message_reply_return_error_message(reply, "Calls are only accepted from the application's pages");
    return;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return;
  }
  Caller caller{rec->label, uri, rec->document};
  // A window's messages wait, in order, behind its own large call whose text
  // is still to come; other windows' go on.
  if (std::none_of(deferred_.begin(), deferred_.end(),
                   [&](const auto& m) { return m->caller.label == rec->label; })) {
    read_message(std::move(caller), value, reply);
    return;
  }
  deferred_.push_back(std::make_shared<DeferredMessage>(DeferredMessage{
      std::move(caller), GObjectRef<JSCValue>::ref(value), ScriptReplyPtr(webkit_script_message_reply_ref(reply))}));
}

void GtkDesktop::read_deferred() {
  // One message at a time, so that windows are served between large ones. A
  // large call whose text is still to come holds up the messages of its
  // window behind it, and no other window's.
  std::vector<std::string_view> held;
  auto next = deferred_.end();
  for (auto it = deferred_.begin(); it != deferred_.end(); ++it) {
    const std::string_view label = (*it)->caller.label;
    if (std::find(held.begin(), held.end(), label) != held.end()) continue;
    if (!(*it)->waiting) {
      next = it;
      break;
    }
    held.push_back(label);
  }
  if (next == deferred_.end()) return;
  const std::shared_ptr<DeferredMessage> m = *next;
  deferred_.erase(next);
  if (!m->ticket.empty()) {
    dispatch_message(std::move(m->caller), std::move(*m->message), {}, nullptr, m->ticket);
  } else {
    read_message(std::move(m->caller), m->value.get(), m->reply.get());
  }
  if (!deferred_.empty()) post([this] { read_deferred(); });
}

void GtkDesktop::read_message(Caller caller, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Bytes with their length: a NUL in the text stays in it. The bridge sends
  // no message longer than 2^20 UTF-16 units this way (see large calls).
  enum class Kind { kCall, kTicket, kAnswer } kind = Kind::kCall;
  std::string ticket;
  Result<PageMessage> message = [&]() -> Result<PageMessage> {
    const GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
    const std::string_view text(data ? data : "", data ? size : 0);
    if (text == kLargeCallRequest) {
      kind = Kind::kTicket;
      return PageMessage{};
    }
    if (text.starts_with(kLargeAnswerRequest)) {
      kind = Kind::kAnswer;
      ticket = text.substr(kLargeAnswerRequest.size());
      return PageMessage{};
    }
    return parse_page_message(text);
  }();
  JSCContext* js = jsc_value_get_context(value);
  switch (kind) {
    case Kind::kTicket:
      issue_ticket(std::move(caller), js, reply);
      return;
    case Kind::kAnswer:
      claim_answer(caller, ticket, js, reply);
      return;
    case Kind::kCall:
      dispatch_message(std::move(caller), std::move(message), GObjectRef<JSCContext>::ref(js), reply, {});
      return;
  }
}

void GtkDesktop::issue_ticket(Caller caller, JSCContext* js, WebKitScriptMessageReply* reply) {
  auto waiting = std::make_shared<DeferredMessage>();
  waiting->caller = std::move(caller);
  waiting->ticket = random_uuid_simple();
  waiting->waiting = true;
  auto slot = std::make_shared<LargeAnswer>();
  slot->label = waiting->caller.label;
  slot->document = waiting->caller.document;
  large_answers_[waiting->ticket] = std::move(slot);
  // Ahead of the messages that came after the request, behind those before it.
  deferred_.push_front(waiting);
  struct Lapse {
    std::weak_ptr<GtkDesktop*> desktop;
    std::weak_ptr<DeferredMessage> waiting;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, g_ticket_ms,
      [](gpointer p) -> gboolean {
        const auto* lapse = static_cast<Lapse*>(p);
        const auto desktop = lapse->desktop.lock();
        const auto waiting = lapse->waiting.lock();
        if (desktop && waiting && waiting->waiting && !waiting->posted)
          (*desktop)->drop_tickets([&](const DeferredMessage& m) { return &m == waiting.get(); });
        return G_SOURCE_REMOVE;
      },
      new Lapse{alive_, waiting}, [](gpointer p) { delete static_cast<Lapse*>(p); });
  const GObjectRef<JSCValue> answer(jsc_value_new_string(js, waiting->ticket.c_str()));
  webkit_script_message_reply_return_value(reply, answer.get());
}

void GtkDesktop::drop_tickets(const std::function<bool(const DeferredMessage&)>& which) {
  const std::size_t before = deferred_.size();
  std::erase_if(deferred_, [&](const auto& m) {
    if (!m->waiting || !which(*m)) return false;
    large_answers_.erase(m->ticket);
    return true;
  });
  if (deferred_.size() != before && !deferred_.empty()) post([this] { read_deferred(); });
}

void GtkDesktop::drop_answers_of(std::string_view label) {
  std::erase_if(large_answers_, [&](const auto& entry) { return entry.second->label == label; });
  std::erase_if(answer_bytes_, [&](const auto& entry) { return entry.second.label == label; });
}

void GtkDesktop::claim_answer(const Caller& caller, const std::string& ticket, JSCContext* js,
                              WebKitScriptMessageReply* reply) {
  const auto it = large_answers_.find(ticket);
  if (it == large_answers_.end() || it->second->label != caller.label || it->second->document != caller.document ||
      it->second->reply) {
    webkit_script_message_reply_return_error_message(reply, "Unknown call");
    return;
  }
  if (auto& answer = it->second->answer) {
    PageAnswer given = std::move(*answer);
    large_answers_.erase(it);
    reply_to_page(js, reply, std::move(given), caller.label, caller.document);
    return;
  }
  it->second->js = GObjectRef<JSCContext>::ref(js);
  it->second->reply.reset(webkit_script_message_reply_ref(reply));
}

void GtkDesktop::give_answer(const std::string& ticket, PageAnswer answer) {
  const auto it = large_answers_.find(ticket);
  if (it == large_answers_.end()) return;  // the page has gone
  if (!it->second->reply) {
    it->second->answer.emplace(std::move(answer));
    return;
  }
  const std::shared_ptr<LargeAnswer> slot = std::move(it->second);
  large_answers_.erase(it);
  reply_to_page(slot->js.get(), slot->reply.get(), std::move(answer), slot->label, slot->document);
}

// The reply is the answer's text, or, when it has bytes, a list of the text
// and each such member's name and the ticket its bytes are fetched with.
void GtkDesktop::reply_to_page(JSCContext* js, WebKitScriptMessageReply* reply, PageAnswer answer,
                               const std::string& label, std::uint64_t document) {
  if (!answer.ok) {
    webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
    return;
  }
  GObjectRef<JSCValue> value = script_text(js, answer.text);
  std::string().swap(answer.text);
  if (!answer.bytes.empty()) {
    // Bytes are kept only for a page that can still fetch them.
    const WindowRec* rec = find(label);
    const bool fetchable = rec && rec->document == document;
    std::vector<GObjectRef<JSCValue>> parts;
    parts.push_back(std::move(value));
    for (auto& [member, bytes] : answer.bytes) {
      const std::string ticket = random_uuid_simple();
      if (fetchable) keep_answer_bytes(ticket, AnswerBytes{label, document, std::move(bytes)});
      std::vector<std::uint8_t>().swap(bytes);
      parts.push_back(script_text(js, member));
      parts.push_back(script_text(js, ticket));
    }
    GPtrArray* items = g_ptr_array_sized_new(static_cast<guint>(parts.size()));
    for (const auto& part : parts) g_ptr_array_add(items, part.get());
    value.reset(jsc_value_new_array_from_garray(js, items));
    g_ptr_array_unref(items);
  }
  webkit_script_message_reply_return_value(reply, value.get());
}

void GtkDesktop::keep_answer_bytes(const std::string& ticket, AnswerBytes bytes) {
  answer_bytes_[ticket] = std::move(bytes);
  struct Lapse {
    std::weak_ptr<GtkDesktop*> desktop;
    std::string ticket;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, g_answer_bytes_ms,
      [](gpointer p) -> gboolean {
        const auto* lapse = static_cast<Lapse*>(p);
        if (const auto desktop = lapse->desktop.lock()) (*desktop)->answer_bytes_.erase(lapse->ticket);
        return G_SOURCE_REMOVE;
      },
      new Lapse{alive_, ticket}, [](gpointer p) { delete static_cast<Lapse*>(p); });
}

#ifdef BUILDLOFT_TEST_HOOKS
std::size_t GtkDesktop::held_answer_bytes() const {
  std::size_t n = 0;
  for (const auto& [ticket, held] : answer_bytes_) n += held.bytes.size();
  return n;
}

std::size_t GtkDesktop::waiting_large_calls() const {
  return static_cast<std::size_t>(
      std::count_if(deferred_.begin(), deferred_.end(), [](const auto& m) { return m->waiting; }));
}
#endif

#ifdef BUILDLOFT_TEST_HOOKS
void set_large_call_lapses(unsigned ticket_ms, unsigned answer_bytes_ms) {
  g_ticket_ms = ticket_ms;
  g_answer_bytes_ms = answer_bytes_ms;
}
std::size_t held_answer_bytes(Desktop& desktop) { return static_cast<GtkDesktop&>(desktop).held_answer_bytes(); }
std::size_t waiting_large_calls(Desktop& desktop) { return static_cast<GtkDesktop&>(desktop).waiting_large_calls(); }
#endif

// An answer's bytes, once, to the page they were answered to.
void GtkDesktop::serve_answer_bytes(WebKitURISchemeRequest* request, WebKitWebView* view, const std::string& origin,
                                    std::string_view ticket) {
  const auto it = answer_bytes_.find(ticket);
  const WindowRec* rec = it == answer_bytes_.end() ? nullptr : find(it->second.label);
  if (!rec || rec->view != view || rec->document != it->second.document || origin.empty()) {
    answer_request(request, 403, "Unknown call", origin);
    return;
  }
  std::vector<std::uint8_t> body = std::move(it->second.bytes);
  answer_bytes_.erase(it);
  finish_scheme_request(request, 200,
                        {{"Content-Type", "application/octet-stream"},
                         {"Cache-Control", "no-store"},
                         {"Access-Control-Allow-Origin", origin}},
                        std::move(body));
}

void GtkDesktop::on_call_request(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string origin;
  for (const auto& [label, rec] : windows_)
    if (rec->view == view && shows_program_page(*rec)) origin = origin_of(webkit_web_view_get_uri(view));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (method && std::string_view(method) == "GET" && path && *path == '/') {
    serve_answer_bytes(request, view, origin, path + 1);
    return;
  }
  std::shared_ptr<DeferredMessage> waiting;
  if (method && std::string_view(method) == "POST" && path && *path == '/') {
    const std::string_view ticket(path + 1);
    for (const auto& m : deferred_)
      if (m->waiting && !m->posted && m->ticket == ticket) waiting = m;
  }
  // Only the page that was given the ticket may use it, once.
  const WindowRec* rec = waiting ? find(waiting->caller.label) : nullptr;
  if (!rec || rec->view != view || rec->document != waiting->caller.document || origin.empty()) {
    answer_request(request, 403, "Unknown call", origin);
    return;
  }
  waiting->posted = true;
  auto* posted = new PostedText;
  posted->request = GObjectRef<WebKitURISchemeRequest>::ref(request);
  posted->body.reset(webkit_uri_scheme_request_get_http_body(request));
  // The page names the text's length in UTF-16 units: its size in bytes
  // when it is ASCII, as large calls mostly are.
  if (const char* query = webkit_uri_scheme_request_get_uri(request); query && (query = std::strchr(query, '?')))
    posted->expect = std::min<std::size_t>(std::strtoull(query + 1, nullptr, 10), std::size_t{1} << 30);
  posted->origin = std::move(origin);
  posted->desktop = alive_;
  posted->waiting = std::move(waiting);
  // Tens of megabytes are read and parsed off the GUI thread; the call's
  // place among the page's messages stays held meanwhile.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        auto* p = static_cast<PostedText*>(g_task_get_task_data(G_TASK(result)));
        if (const auto desktop = p->desktop.lock()) (*desktop)->on_call_text_read(*p);
        p->request.reset();
        p->body.reset();
        p->waiting.reset();
      },
      nullptr);
  g_task_set_task_data(task, posted, [](gpointer p) { delete static_cast<PostedText*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* p = static_cast<PostedText*>(data);
    std::string text;
    if (p->body) p->read = read_body(p->body.get(), text, p->expect);
    if (p->read) p->message = parse_held_page_message(text);
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

void GtkDesktop::on_call_text_read(PostedText& posted) {
  const std::shared_ptr<DeferredMessage> waiting = posted.waiting;
  WebKitURISchemeRequest* request = posted.request.get();
  // The page went meanwhile: its call went with it.
  if (std::find(deferred_.begin(), deferred_.end(), waiting) == deferred_.end()) {
    answer_request(request, 403, "Unknown call", posted.origin);
    return;
  }
  if (!posted.read) {
    std::erase(deferred_, waiting);
    large_answers_.erase(waiting->ticket);
    if (!deferred_.empty()) post([this] { read_deferred(); });
    answer_request(request, 500, "The call's text could not be read: " + posted.read.error(), posted.origin);
    return;
  }
  waiting->message = std::move(posted.message);
  waiting->waiting = false;
  // The answer goes through the script channel, when the page asks for it.
  answer_request(request, 204, {}, posted.origin);
  read_deferred();
}

void GtkDesktop::dispatch_message(Caller caller, Result<PageMessage> message, GObjectRef<JSCContext> js,
                                  WebKitScriptMessageReply* reply, std::string ticket) {
  // The reply, or the large call's ticket, until the answer is given. It is
  // released on the GUI thread, also when a call is dropped unanswered.
  struct Pending {
    GtkDesktop* desktop;
    GObjectRef<JSCContext> js;
    ScriptReplyPtr reply;
    std::string ticket;
    std::string label;
    std::uint64_t document;
    void answer(PageAnswer given) {
      if (!ticket.empty()) {
        desktop->give_answer(std::exchange(ticket, {}), std::move(given));
        return;
      }
      const GObjectRef<JSCContext> context = std::move(js);
      if (const ScriptReplyPtr to = std::move(reply))
        desktop->reply_to_page(context.get(), to.get(), std::move(given), label, document);
    }
    ~Pending() {
      if (!ticket.empty()) answer(PageAnswer{false, "The call ended without an answer", {}});
    }
  };
  auto* held = new Pending{this, std::move(js), {}, std::move(ticket), caller.label, caller.document};
  if (reply) held->reply.reset(webkit_script_message_reply_ref(reply));
  std::shared_ptr<Pending> pending(held, [this](Pending* p) {
    if ((!p->reply && p->ticket.empty()) || on_gui_thread())
      delete p;
    else
      post([p] { delete p; });
  });
  if (!message) {
    pending->answer(PageAnswer{false, std::move(message.error()), {}});
    return;
  }
  Call call;
  call.caller = std::move(caller);
  call.command = std::move(message->command);
  call.args = std::move(message->args);
  call.bytes_payload = message->bytes;
  call.reply = [this, pending](Result<ordered_json> answer) {
    PageAnswer given;
    given.ok = answer.has_value();
    if (given.ok) {
      if (answer->is_object())
        for (auto& [member, value] : answer->items())
          if (value.is_binary()) {
            // Moved, not copied: a media answer is tens of megabytes.
            given.bytes.emplace_back(member, std::vector<std::uint8_t>(std::move(value.get_binary())));
            value = nullptr;
          }
      given.text = json_text(*answer);
    } else {
      given.text = std::move(answer.error());
    }
    answer = fail(std::string());  // only its text is sent: the value goes now
    auto deliver = [pending, given = std::move(given)]() mutable { pending->answer(std::move(given)); };
    if (on_gui_thread())
      deliver();
    else
      post_answer(std::move(deliver));
  };
  config_.on_call(std::move(call));
}

bool GtkDesktop::on_close_request(WindowRec* rec) {
  if (exiting_) return true;
  if (rec->hide_on_close) {
    gtk_widget_hide(rec->window);
    return true;
  }
  return config_.on_window_event && config_.on_window_event(rec->label, WindowEvent::CloseRequested);
}

void GtkDesktop::on_destroyed(WindowRec* rec) {
  auto it = windows_.find(rec->label);
  if (it != windows_.end() && it->second.get() == rec) {
    document_changed(rec->label, 0);
    drop_tickets([&](const DeferredMessage& m) { return m.caller.label == rec->label; });
    drop_answers_of(rec->label);
    auto owned = std::move(it->second);
    windows_.erase(it);
  }
}

void GtkDesktop::on_drag_data(WindowRec* rec, GdkDragContext* context, GtkSelectionData* data) {
  // The web view asks for the drag's data while it moves; a new drag replaces an old one.
  if (rec->drag.get() != context) {
    rec->drag = GObjectRef<GdkDragContext>::ref(context);
    rec->drag_files.clear();
  }
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  rec->drag_files.clear();
  const GPtr<gchar*, g_strfreev> uris(gtk_selection_data_get_uris(data));
  for (gchar** uri = uris.get(); uri && *uri; ++uri) {
    // Local files only: file: addresses without a remote host.
    if (const GCharPtr file(g_filename_from_uri(*uri, nullptr, nullptr)); file)
      rec->drag_files.emplace_back(file.get());
  }
}

void GtkDesktop::on_drop(GtkWidget* view, GdkDragContext* context) {
  for (auto& [label, rec] : windows_) {
    if (GTK_WIDGET(rec->view) != view) continue;
    // Only files dropped onto a program page may be shown by it; allow()
    // takes each file's canonical path and refuses anything but a regular file.
    if (rec->drag.get() == context && shows_program_page(*rec))
      for (const std::string& file : rec->drag_files) (void)assets_.allow(file);
    rec->drag.reset();
    rec->drag_files.clear();
    return;
  }
}

void GtkDesktop::watch_drops() {
  if (drop_hook_) return;
  const guint signal = g_signal_lookup("drag-drop", GTK_TYPE_WIDGET);
  drop_hook_ = g_signal_add_emission_hook(signal, 0, drag_drop_hook, this, nullptr);
}

void GtkDesktop::unwatch_drops() {
  if (!drop_hook_) return;
  g_signal_remove_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), drop_hook_);
  drop_hook_ = 0;
}

bool GtkDesktop::allows_navigation(WindowRec& rec, const Navigation& navigation) {
  const std::string& target = navigation.target;
  if (rec.navigation_filter) {
    // The filter sees new-window requests too; none is ever opened.
    const bool allowed = rec.navigation_filter(target);
    return allowed && !navigation.new_window;
  }
  if (navigation.new_window) {
    // target=_blank links go to the user's browser once the user has seen
    // the address; no window is created.
    if (config_.opener_allows && config_.opener_allows(target)) (void)open_link(*this, rec.label, target);
    return false;
  }
  if (!rec.program) return true;
  // A program page goes only where the shell loads it and to its own
  // reloads of that address: no link, form, script address, history step
  // (or a reload after one) or drop moves it.
  if (!config_.is_program_page(target)) return false;
  if (navigation.reload) return without_fragment(target) == without_fragment(rec.shell_address);
  if (rec.shell_load.empty() || target != rec.shell_load) return false;
  rec.shell_load.clear();
  return true;
}

#ifdef BUILDLOFT_TEST_HOOKS
void GtkDesktop::allow_automation() {
  webkit_web_context_set_automation_allowed(context_.get(), TRUE);
  g_signal_connect(context_.get(), "automation-started", G_CALLBACK(automation_started_cb), this);
}

WebKitWebView* GtkDesktop::automation_view() {
  WindowRec* rec = find("main");
  return rec ? rec->view : nullptr;
}
#endif

}  // namespace buildloft::platform::gtk
