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
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    if (is_navigation(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  // A separator left at either end, or twice in a row, goes too.
  GList* rest = g_list_copy(webkit_context_menu_get_items(menu));
  bool previous_separator = true;
  for (GList* it = rest; it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && previous_separator) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    previous_separator = separator;
  }
  g_list_free(rest);
  while (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(last->data);
    if (!webkit_context_menu_item_is_separator(item)) break;
    webkit_context_menu_remove(menu, item);
  }
}

}  // namespace buildloft::platform::gtk
