#pragma once
// The shell's own behaviour: start-up, setup, tray menu, close policy, and
// the commands and built-ins it registers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "platform/desktop.hpp"

namespace buildloft::app {

struct RunOptions {
#ifdef BUILDLOFT_TEST_HOOKS
  // Test builds only: --automation, --test-services <file>.
  bool automation = false;
  std::optional<std::filesystem::path> test_services;
#endif
  std::vector<std::string> args;
  // The first option the program does not know: refused on a first start.
  std::optional<std::string> unknown_option;
};

// The whole life of the process; returns its exit code.
int run(platform::Desktop& desktop, const RunOptions& options);

// Setup hook; the error is the hook's failure.
Status setup(App& app);
// The tray's quit, like closing `main` where that ends the program, first
// asks when terminals run programs.
void handle_tray_menu(App& app, std::string_view id);
// The tray's Quit, and the page's: ends the program, asking first when
// terminals run programs.
void quit_buildloft(App& app);
// "1 terminal is still running a program", "2 terminals are still running programs".
std::string running_programs_text(std::size_t terminals);
// Whether a publishing summary keeps the program running when `main`
// closes: publishing enabled or a publication active.
bool keep_running_on_close(const Result<json>& summary);
// True when the close request is cancelled.
bool handle_main_window_close(App& app, std::string_view label, platform::WindowEvent event);
void focus_main_window(App& app, const std::string& launch_token = {});

void register_shell_commands(command::Table& t, const AppContext& context);
void register_builtins(command::Table& t, const AppContext& context);
// Every module of the program, the shell's own commands first.
void register_commands(App& app);

}  // namespace buildloft::app
