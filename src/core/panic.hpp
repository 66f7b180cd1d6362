#pragma once
// The fatal-error hook: every fault logs "PANIC: panicked at <where>:\n<message>".
#include <source_location>
#include <string_view>

namespace buildloft {

// Installs the hook first thing at start-up; keeps the previous terminate handler.
void install_panic_hook();
// Logs the PANIC entry and reports on stderr; does not end the process.
void report_panic(std::string_view message, std::source_location where = std::source_location::current());
// A fatal start-up failure: PANIC entry, stderr report, exit code 101.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());
// The same PANIC entry and exit code, with `notice` alone on stderr in place
// of the report: for failures a user mends without the source.
[[noreturn]] void fatal_with_notice(std::string_view message, std::string_view notice,
                                    std::source_location where = std::source_location::current());

}  // namespace buildloft
