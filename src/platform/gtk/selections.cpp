// The desktop's selections, offered with text the program gives: GTK holds
// the text and answers every program that asks for it, until another owner
// takes the selection.
#include <gtk/gtk.h>

#include "platform/gtk/desktop_impl.hpp"

namespace buildloft::platform::gtk {

Status GtkDesktop::offer_selection(Selection which, std::string text) {
  post([which, text = std::move(text)] {
    GtkClipboard* clipboard =
        gtk_clipboard_get(which == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  });
  return {};
}

}  // namespace buildloft::platform::gtk
