#pragma once
#include <cstddef>
#include <memory>

#include "platform/desktop.hpp"

namespace buildloft::platform::gtk {

// The desktop on GTK 3 and WebKitGTK 4.1.
std::unique_ptr<Desktop> make_gtk_desktop();

#ifdef BUILDLOFT_TEST_HOOKS
// Test builds, on the GUI thread, of a desktop make_gtk_desktop made: the
// bytes of answers held for their pages, and the large calls whose text is
// still to come.
std::size_t held_answer_bytes(Desktop& desktop);
// How long a ticket waits for its text and answer bytes for their page
// (10 s and 60 s unless set), for every desktop.
void set_large_call_lapses(unsigned ticket_ms, unsigned answer_bytes_ms);
std::size_t waiting_large_calls(Desktop& desktop);
#endif

}  // namespace buildloft::platform::gtk
