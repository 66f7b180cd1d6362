// The GTK desktop's start-up and event loop: posting, exit and events to pages.
#include "platform/gtk/gtk_desktop.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "core/process/environment.hpp"
#include "core/runtime_root.hpp"
#include "platform/gtk/desktop_impl.hpp"

extern char** environ;

namespace buildloft::platform::gtk {

namespace {

// A signal that ends the program, and the program it ends.
struct SignalWatch {
  GtkDesktop* desktop;
  const char* name;
};

gboolean unix_signal_cb(gpointer data) {
  const auto* watch = static_cast<const SignalWatch*>(data);
  append_log_line(std::string("exit: ") + watch->name + " received");
  watch->desktop->request_exit(0);
  return G_SOURCE_CONTINUE;
}

// Runs a posted function once at `priority`.
void add_idle(gint priority, std::function<void()> fn) {
  g_idle_add_full(
      priority,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

Status GtkDesktop::build(DesktopConfig config) {
  config_ = std::move(config);
  gui_thread_ = std::this_thread::get_id();
  // Both parts of the windows' class are the identifier, as the desktop
  // entry's StartupWMClass says, so docks group them under it. GTK sets the
  // program class from the program name (capitalised) as it starts, and the
  // display's leader window takes it then: only its --class option is early
  // enough.
  g_set_prgname(config_.app_id.c_str());
  std::string class_option = "--class=" + config_.app_id;
  char program[] = "buildloft";
  char* args[] = {program, class_option.data(), nullptr};
  int count = 2;
  char** argv = args;
  if (!gtk_init_check(&count, &argv)) return fail("failed to initialise GTK: cannot open the display");
  // GTK started before (in the same process) kept its own class.
  gdk_set_program_class(config_.app_id.c_str());
  g_set_application_name(config_.product_name.c_str());

  create_web_context();
#ifdef BUILDLOFT_TEST_HOOKS
  if (config_.automation) allow_automation();
#endif
  watch_drops();

  if (config_.window_icon_rgba.size() == 32 * 32 * 4) {
    const GBytesPtr bytes(g_bytes_new(config_.window_icon_rgba.data(), config_.window_icon_rgba.size()));
    icon_.reset(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
  }

  // A hangup (the terminal it was started from closed) ends it the same way.
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}})
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, unix_signal_cb, new SignalWatch{this, name},
                           [](gpointer watch) { delete static_cast<SignalWatch*>(watch); });
  return {};
}

int GtkDesktop::run(std::function<void()> on_ready) {
  add_idle(G_PRIORITY_HIGH, std::move(on_ready));
  loop_running_ = true;
  if (!exiting_) gtk_main();
  loop_running_ = false;
  return exit_code_;
}

void GtkDesktop::shutdown() {
  deferred_.clear();
  for (auto& [label, rec] : windows_) {
    g_signal_handlers_disconnect_by_data(rec->window, rec.get());
    g_signal_handlers_disconnect_by_data(rec->view, rec.get());
    gtk_widget_destroy(rec->window);
  }
  windows_.clear();
  unwatch_drops();
  indicator_.reset();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void GtkDesktop::post(std::function<void()> fn) { add_idle(G_PRIORITY_HIGH_IDLE, std::move(fn)); }

// An answer is as urgent as the web view's own messages: it does not wait
// behind them until the loop is idle.
void GtkDesktop::post_answer(std::function<void()> fn) { add_idle(G_PRIORITY_DEFAULT, std::move(fn)); }

void GtkDesktop::request_exit(int code) {
  post([this, code] {
    if (exiting_.exchange(true)) return;
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
  });
}

void GtkDesktop::emit(std::string_view event, const json& payload) { queue_event({}, event, payload); }

void GtkDesktop::emit_to(std::string_view label, std::string_view event, const json& payload) {
  queue_event(label, event, payload);
}

void GtkDesktop::queue_event(std::string_view target, std::string_view event, const json& payload) {
  std::string message = json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, json::error_handler_t::replace);
  bool post_now = false;
  {
    std::lock_guard lock(outbox_mutex_);
    outbox_.push_back({std::string(target), std::string(event), std::move(message)});
    post_now = !std::exchange(outbox_posted_, true);
  }
  // One pass of the loop routes everything emitted until it runs.
  if (post_now) post([this] { route_events(); });
}

void GtkDesktop::route_events() {
  std::vector<OutgoingEvent> events;
  {
    std::lock_guard lock(outbox_mutex_);
    events.swap(outbox_);
    outbox_posted_ = false;
  }
  std::vector<WindowRec*> listening;
  for (OutgoingEvent& e : events) {
    listening.clear();
    for (auto& [label, rec] : windows_) {
      if (!e.target.empty() && label != e.target) continue;
      auto it = rec->listeners.find(e.event);
      if (it != rec->listeners.end() && !it->second.empty()) listening.push_back(rec.get());
    }
    for (std::size_t i = 0; i < listening.size(); ++i) {
      WindowRec& rec = *listening[i];
      // The last (usually the only) window takes the message itself.
      rec.outgoing.push_back(i + 1 == listening.size() ? std::move(e.message) : e.message);
    }
  }
  for (auto& [label, rec] : windows_)
    if (!rec->outgoing.empty()) send_events(*rec);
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

void GtkDesktop::watch_documents(std::function<void(std::string_view, std::uint64_t)> on_change) {
  std::lock_guard lock(watchers_mutex_);
  document_watchers_.push_back(std::move(on_change));
}

void GtkDesktop::document_changed(const std::string& label, std::uint64_t document) {
  std::vector<std::function<void(std::string_view, std::uint64_t)>> watchers;
  {
    std::lock_guard lock(watchers_mutex_);
    watchers = document_watchers_;
  }
  for (const auto& watcher : watchers) watcher(label, document);
}

#ifndef BUILDLOFT_TEST_HOOKS
namespace {

void forget_inspector_servers() {
  constexpr std::string_view kPrefix = "WEBKIT_INSPECTOR";
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(kPrefix)) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
}

}  // namespace
#endif

std::unique_ptr<Desktop> make_gtk_desktop() {
  // On a machine with 16 GiB of memory or more, the script engine of the web
  // processes lets up to 256 MiB of garbage pile up between collections that
  // would otherwise come more often than once a second: a page taking in a
  // terminal flood makes hundreds of MiB of it a second, so its process grew
  // by about 300 MiB for as long as the flood lasted. Web processes inherit
  // this environment: they collect as the engine does on smaller machines,
  // which it bounds by the size of the heap. A value the user set stays;
  // programs started in terminals do not see it. Set here, before the
  // program starts any thread.
  process::set_own_variable("JSC_aggressiveHeapThresholdInMB", "1048576");
#ifndef BUILDLOFT_TEST_HOOKS
  // WebKit opens a remote inspector server (WEBKIT_INSPECTOR_SERVER,
  // WEBKIT_INSPECTOR_HTTP_SERVER) that any local user could drive the pages
  // through: a release program reads none of these variables.
  forget_inspector_servers();
#endif
  return std::make_unique<GtkDesktop>();
}

}  // namespace buildloft::platform::gtk
