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

// The first argument that is none of the program's options: an unknown
// option ("-…") or an operand, which the program takes none of; nothing
// when every one is known.
std::optional<std::string> unknown_option(int argc, const char* const* argv);

// The one line for the standard error stream when the desktop could not be
// opened: for a display the toolkit could not open, the display variables
// it read; otherwise the reason.
std::string start_failure_notice(std::string_view reason);

// The one line for the standard error stream when any other start step
// fails: "<product> could not start: <reason> (<read>); <what to do>".
// `read` names the setting the step read; left out when empty.
std::string start_failure_line(std::string_view reason, std::string_view read, std::string_view todo);

// What to do when a failure is for the log to tell: where the log is.
std::string log_has_the_details();

// An environment variable as it was read: "NAME=value" or "NAME is not set".
std::string variable_as_read(const char* name);

}  // namespace buildloft::app
