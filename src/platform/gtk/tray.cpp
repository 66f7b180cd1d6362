// The tray icon and its menu, through libayatana-appindicator.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "core/atomic_file.hpp"
#include "platform/gtk/desktop_impl.hpp"

namespace buildloft::platform::gtk {

namespace {

namespace fs = std::filesystem;

// Shows a tray icon with a menu and reports the chosen item by its id. create_tray does its work
// inside on_gui: it stores the callback, finds or writes an icon, then builds the indicator and
// its menu. Each menu item carries its id as object data, which this handler reads back. The
// handler's data points at the desktop's on_tray_item_ member, so that member must outlive the
// menu; an empty function makes a click do nothing.
void tray_item_cb(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "buildloft-id"));
  auto* fn = static_cast<std::function<void(std::string_view)>*>(data);
  if (id && *fn) (*fn)(id);
}

}  // namespace

Status GtkDesktop::create_tray(const TrayConfig& tc, std::function<void(std::string_view)> on_item) {
  return on_gui([this, tc, on_item = std::move(on_item)]() mutable -> Status {
    on_tray_item_ = std::move(on_item);
    std::string icon_dir, icon_name;
    // An installed program's icon is in the theme under its identifier.
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), config_.app_id.c_str())) {
      icon_name = config_.app_id;
    } else if (tc.icon_rgba.size() == static_cast<std::size_t>(tc.icon_width * tc.icon_height * 4) && !config_.cache_dir.empty()) {
      // The indicator takes icons by name from a folder.
      const fs::path dir = config_.cache_dir.parent_path() / "tray";
      // The folder sits beside the cache folder: "a/cache" gives "a/tray".
      const bool made = make_private_folders(dir).has_value();
      const GBytesPtr bytes(g_bytes_new(tc.icon_rgba.data(), tc.icon_rgba.size()));
      // The size check above matters here, since the pixbuf reads rows of width * 4 bytes: a 32 by
      // 32 icon needs 4096 bytes in rows of 128.
      const GObjectRef<GdkPixbuf> pix(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, tc.icon_width,
                                                                tc.icon_height, tc.icon_width * 4));
      // If the folder or the file cannot be made, both names stay empty and the indicator is still
      // created, without an icon.
      if (made && gdk_pixbuf_save(pix.get(), (dir / "buildloft-tray.png").c_str(), "png", nullptr, nullptr)) {
        icon_dir = dir.string();
        icon_name = "buildloft-tray";
      }
    }
    indicator_.reset(app_indicator_new(tc.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!indicator_) return fail("failed to create the tray icon");
    AppIndicator* indicator = indicator_.get();
    if (!icon_dir.empty()) {
      app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
      app_indicator_set_icon_full(indicator, icon_name.c_str(), tc.tooltip.c_str());
    }
    app_indicator_set_title(indicator, tc.tooltip.c_str());
    tray_menu_ = gtk_menu_new();
    for (const TrayItem& item : tc.items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      if (!mi) return fail("failed to create a tray menu item");
      // The item owns this copy of the id and frees it when destroyed, so it does not depend on
      // `tc`.
      g_object_set_data_full(G_OBJECT(mi), "buildloft-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(tray_item_cb), &on_tray_item_);
      gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), mi);
      // GTK widgets start hidden, so each item has to be shown.
      gtk_widget_show(mi);
    }
    app_indicator_set_menu(indicator, GTK_MENU(tray_menu_));
    // Without a tray host the indicator simply stays unseen.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  });
}

}  // namespace buildloft::platform::gtk
