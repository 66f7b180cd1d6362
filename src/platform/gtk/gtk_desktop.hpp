#pragma once
#include <memory>

#include "platform/desktop.hpp"

namespace buildloft::platform::gtk {

// The desktop on GTK 3 and WebKitGTK 4.1.
std::unique_ptr<Desktop> make_gtk_desktop();

}  // namespace buildloft::platform::gtk
