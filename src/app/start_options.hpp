#pragma once
// What the program answers on its command line before anything starts, and
// the line it prints when it cannot open a display.
#include <optional>
#include <string>
#include <string_view>

namespace buildloft::app {

// The text for --version or --help (or -h), whichever comes first, printed
// without opening a display; nothing for any other command line.
std::optional<std::string> informational_answer(int argc, const char* const* argv);

// The one line for the standard error stream when the desktop could not be
// opened: for a display the toolkit could not open, the display variables
// it read; otherwise the reason.
std::string start_failure_notice(std::string_view reason);

}  // namespace buildloft::app
