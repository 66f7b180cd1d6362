/*
 * Logs fatal faults and, on most paths, ends the process. panic_report words each entry;
 * report_panic logs it and repeats it on stderr, while fatal and fatal_with_notice also exit.
 * Uncaught exceptions arrive through on_terminate once the hook is installed.
 */
#include "core/panic.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "core/runtime_root.hpp"

namespace buildloft {

namespace {

std::terminate_handler g_previous = nullptr;

std::string panic_report(std::string_view message, const std::source_location& where) {
  std::string report = fmt::format("panicked at {}:{}:{}:", where.file_name(), where.line(), where.column());
  if (!message.empty()) report += fmt::format("\n{}", message);
  return report;
}

void on_terminate() {
  std::string message;
  // Terminate can also run with no exception in flight; the message then stays empty.
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  append_log_line("PANIC: " + panic_report(message, std::source_location::current()));
  // The earlier handler gets its turn, and abort covers one that returns.
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

// Call this once: a second call would make on_terminate its own predecessor.
void install_panic_hook() { g_previous = std::set_terminate(on_terminate); }

void report_panic(std::string_view message, std::source_location where) {
  const std::string report = panic_report(message, where);
  append_log_line("PANIC: " + report);
  std::fprintf(stderr, "thread panicked: %s\n", report.c_str());
  std::fflush(stderr);
}

void fatal_with_notice(std::string_view message, std::string_view notice, std::source_location where) {
  append_log_line("PANIC: " + panic_report(message, where));
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  ::_exit(101);
}

void fatal(std::string_view message, std::source_location where) {
  report_panic(message, where);
  // _exit does not flush stdio buffers, so pending output is written here.
  std::fflush(stdout);
  ::_exit(101);
}

}  // namespace buildloft
