/*
 * Runs remove_navigation_items on real WebKit menus. Each case builds a menu from a list of stock
 * actions, strips it and reads the rest back as the same kind of list, so order and separators are
 * compared too.
 */
#include "platform/gtk/context_menu.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <vector>

namespace {

using buildloft::platform::gtk::remove_navigation_items;

// Stands for a separator in the lists, so one element type describes the whole menu.
constexpr auto kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : actions)
    webkit_context_menu_append(menu, action == kSeparator ? webkit_context_menu_item_new_separator()
                                                          : webkit_context_menu_item_new_from_stock_action(action));
  return menu;
}

std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> out;
  for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    out.push_back(webkit_context_menu_item_is_separator(item) ? kSeparator
                                                              : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

TEST(ReleaseContextMenu, DropsPageNavigationAndKeepsEditing) {
  // Without a display GTK cannot start, so the test is skipped, not failed.
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  constexpr auto kBack = WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, kForward = WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                 kStop = WEBKIT_CONTEXT_MENU_ACTION_STOP, kReload = WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
                 kCopy = WEBKIT_CONTEXT_MENU_ACTION_COPY, kPaste = WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                 kInspect = WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT;
  struct Case {
    std::vector<WebKitContextMenuAction> before, after;
  };
  // Separators must still divide something afterwards: one left at the start or end goes, and of
  // the two that meet once Back and Reload are gone, one stays.
  const Case cases[] = {
      {{kBack, kForward, kReload}, {}},
      {{kBack, kForward, kStop, kSeparator, kInspect}, {kInspect}},
      {{kCopy, kSeparator, kBack, kReload, kSeparator, kPaste}, {kCopy, kSeparator, kPaste}},
      {{kCopy, kPaste, kSeparator, kReload}, {kCopy, kPaste}},
      {{kCopy, kSeparator, kPaste}, {kCopy, kSeparator, kPaste}},
  };
  for (const Case& c : cases) {
    WebKitContextMenu* menu = menu_of(c.before);
    remove_navigation_items(menu);
    EXPECT_EQ(actions_of(menu), c.after);
    // The test owns each menu it creates, so it releases it here.
    g_object_unref(menu);
  }
}

}  // namespace
