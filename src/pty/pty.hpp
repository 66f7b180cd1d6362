#pragma once
// Terminal sessions: the commands pty_spawn, pty_write, pty_write_agent,
// pty_resize, pty_kill and default_shell, and the end of every session at exit.
// Events to every window: "pty-output" {id, data}, "pty-error" (a text) and
// "pty-exit" {id, code}.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "pty/records.hpp"

namespace buildloft::app {
struct App;
struct AppState;
class Dispatcher;
}  // namespace buildloft::app

namespace buildloft::pty {

void register_pty_commands(app::Dispatcher& d);
// Kills every session and waits (briefly) for their threads; no session event
// reaches the shell afterwards.
void kill_all_pty_sessions(app::AppState& state);

// The command bodies.
Result<std::string> pty_spawn(app::App& app, const PtySpawnOptions& options);
// Answers once the bytes are queued, or with the failure of an earlier write.
Status pty_write(app::AppState& state, const std::string& id, std::string_view data);
// pty_write, once the main agent was found running below the session's shell.
Status pty_write_agent(app::AppState& state, const std::string& id, std::string_view data);
Status pty_resize(app::AppState& state, const std::string& id, std::uint16_t cols, std::uint16_t rows);
void pty_kill(app::AppState& state, const std::string& id);

}  // namespace buildloft::pty
