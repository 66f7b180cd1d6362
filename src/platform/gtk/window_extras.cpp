// Closing one window.
#include "platform/gtk/desktop_impl.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

namespace buildloft::platform::gtk {

// Asks a window to close, and fits a new window with its optional centring, navigation filter,
// destroy callback and dead-end scheme. Closing runs on the GUI thread and goes through
// "delete-event", where on_close_request may hide the window or keep it open, so success means
// only that the request was made.
Status GtkDesktop::close(std::string_view label) {
  return on_gui([this, l = std::string(label)]() -> Status {
    WindowRec* rec = find(l);
    if (!rec) return fail("window not found");
    gtk_window_close(GTK_WINDOW(rec->window));
    return {};
  });
}

}  // namespace buildloft::platform::gtk

namespace buildloft::platform::gtk {

namespace {

void dead_end_cb(WebKitURISchemeRequest* request, gpointer) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "not a page");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void destroyed_cb(GtkWidget*, gpointer data) {
  auto* handler = static_cast<std::function<void()>*>(data);
  // Emptied before the call, so a repeated or nested "destroy" finds nothing left to run.
  if (*handler) std::exchange(*handler, {})();
}

void free_handler(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GtkDesktop::apply_window_extras(WindowRec& rec, const WindowConfig& wc) {
  if (wc.center) gtk_window_set_position(GTK_WINDOW(rec.window), GTK_WIN_POS_CENTER);
  // create_window reads this right afterwards: a non-program page without a filter gets
  // keep_to_origins instead.
  rec.navigation_filter = wc.navigation_filter;
  if (wc.on_destroyed) {
    // Owned by the signal, so it outlives the window's record.
    g_signal_connect_data(rec.window, "destroy", G_CALLBACK(destroyed_cb), new std::function<void()>(wc.on_destroyed),
                          free_handler, GConnectFlags(0));
  }
  if (!wc.dead_end_scheme.empty()) {
    const std::string key = "buildloft-dead-end:" + wc.dead_end_scheme;
    // Windows share the context, and a scheme may be registered on it only once; a second window
    // naming the same scheme finds the non-null mark and skips this.
    if (!g_object_get_data(G_OBJECT(context_.get()), key.c_str())) {
      webkit_web_context_register_uri_scheme(context_.get(), wc.dead_end_scheme.c_str(), dead_end_cb, nullptr, nullptr);
      g_object_set_data(G_OBJECT(context_.get()), key.c_str(), GINT_TO_POINTER(1));
    }
  }
}

}  // namespace buildloft::platform::gtk
