/*
 * Strips the navigation entries from a WebKit context menu in one pass, then tidies the separators
 * left behind. Items are recognised by their stock action, not their label.
 */
#include "platform/gtk/context_menu.hpp"

namespace buildloft::platform::gtk {

namespace {

bool is_navigation(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return true;
    default:
      return false;
  }
}

}  // namespace

void remove_navigation_items(WebKitContextMenu* menu) {
  // A separator goes too when nothing but a separator was kept before it,
  // and at the end.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  // Starts true so that a leading separator goes. Back, separator, Copy, separator, Reload becomes
  // Copy, separator after the loop, and the last check leaves Copy.
  bool after_separator = true;
  for (GList* it = items; it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (is_navigation(webkit_context_menu_item_get_stock_action(item)) || (separator && after_separator)) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    after_separator = separator;
  }
  // Frees only the copied list nodes, which let the loop go on while the menu's own list changed.
  g_list_free(items);
  if (GList* last = g_list_last(webkit_context_menu_get_items(menu));
      last && webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(last->data)))
    webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(last->data));
}

}  // namespace buildloft::platform::gtk
