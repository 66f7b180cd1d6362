#pragma once

#include <webkit2/webkit2.h>

namespace buildloft::platform::gtk {

// Removes Back, Forward, Stop and Reload from a page's context menu. A reload
// would drop the page's terminal sessions while their processes run on.
void remove_navigation_items(WebKitContextMenu* menu);

}  // namespace buildloft::platform::gtk
