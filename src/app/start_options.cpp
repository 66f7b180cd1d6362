/*
 * Answers the command line and words the start failures, all as returned text; nothing here prints
 * or exits. The two argument scans are independent: one looks for a question to answer at once,
 * the other for the first word the program does not know. The failure lines share the helpers that
 * quote an environment variable and point to the log.
 */
#include "app/start_options.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "app/context.hpp"
#include "core/runtime_root.hpp"

namespace buildloft::app {

namespace {

constexpr std::string_view kUsage =
    "Usage: buildloft [OPTION]...\n"
    "Start Quorlenix Buildloft, or bring its running window forward.\n"
    "\n"
#ifdef BUILDLOFT_TEST_HOOKS
    "  --automation          let WebKitWebDriver drive the main window (test builds)\n"
    "  --test-services FILE  reach the test services that FILE names (test builds)\n"
#endif
    "  -h, --help            print this help and exit\n"
    "      --version         print the version and exit\n"
    "\n"
    "The main window needs a graphical session (WAYLAND_DISPLAY or DISPLAY).\n";

}  // namespace

// A variable that is set but empty is reported as not set.
std::string variable_as_read(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? fmt::format("{}={}", name, value) : fmt::format("{} is not set", name);
}

std::string log_has_the_details() {
  auto log = log_file_path();
  // Without a log path the advice is to use a terminal, where the messages can be seen.
  return log ? fmt::format("the log {} has the details", log->string()) : std::string("start it again from a terminal");
}

std::string start_failure_line(std::string_view reason, std::string_view read, std::string_view todo) {
  std::string said(reason);
  if (!read.empty()) said += fmt::format(" ({})", read);
  return fmt::format("{} could not start: {}; {}\n", kProductName, said, todo);
}

// The first match wins, so "--help --version" prints the help. Unknown words before it do not stop
// the scan.
std::optional<std::string> informational_answer(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") return fmt::format("{} {}\n", kProductName, program_version());
    if (arg == "--help" || arg == "-h") return std::string(kUsage);
#ifdef BUILDLOFT_TEST_HOOKS
    if (arg == "--test-services") ++i;  // its file may be named anything
#endif
  }
  return std::nullopt;
}

std::optional<std::string> unknown_option(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
#ifdef BUILDLOFT_TEST_HOOKS
    // The value must be stepped over as well, or the file's name would be reported as unknown.
    if (arg == "--test-services") {
      ++i;  // its file may be named anything
      continue;
    }
    if (arg == "--automation") continue;
#endif
    // The program takes no operands: a stray word is unknown too.
    if (!arg.starts_with('-') || (arg != "--help" && arg != "-h" && arg != "--version"))
      return std::string(arg);
  }
  return std::nullopt;
}

std::string start_failure_notice(std::string_view reason) {
  // The kind of failure is told by the lower-case word "display" in the reason, so rewording a
  // reason can change which line is printed.
  if (reason.find("display") == std::string_view::npos)
    return start_failure_line(reason, {}, log_has_the_details());
  // GTK tries Wayland first when WAYLAND_DISPLAY is set, then X11 through DISPLAY.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  std::string read = variable_as_read("DISPLAY");
  // Yields, for example, "WAYLAND_DISPLAY=wayland-0, DISPLAY is not set".
  if (wayland && *wayland) read = variable_as_read("WAYLAND_DISPLAY") + ", " + read;
  return fmt::format("{}: no display could be opened ({}); start it in a graphical session\n", kProductName, read);
}

}  // namespace buildloft::app
