#pragma once
// Terminal sessions: the commands pty_spawn, pty_write, pty_write_agent,
// pty_resize, pty_kill and default_shell, the exit step that ends every
// session, and the count of those running programs that an exit would end.
// Events to every window: "pty-output" {id, data}, "pty-error" (a text) and
// "pty-exit" {id, code}. A session spawned with `flowControl` true (beside
// `options`) is paced by the page that spawned it: pty_ack {id, length} hands
// back how much more of its output (UTF-16 code units) that page processed.
// A session spawned with `scrollback` (beside `options`: the lines its page's
// emulator keeps beyond the screen, for a page that shows the output
// unchanged) leaves out output that would scroll out of that page unseen.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/shell.hpp"
#include "pty/records.hpp"
#include "pty/session_table.hpp"

namespace buildloft::command {
struct Host;
class Table;
}  // namespace buildloft::command

namespace buildloft::pty {

// The table is shared with every session's own thread.
void register_pty_commands(command::Table& t, std::shared_ptr<PtySessionTable> sessions);
// Kills every session and waits (briefly) for their threads; no session event
// reaches the shell afterwards.
void kill_all_pty_sessions(const std::shared_ptr<PtySessionTable>& sessions);

// The command bodies. A session with a `follower` page is paced by its
// acknowledgements; one with a `scrollback` leaves out what scrolls out unseen.
Result<std::string> pty_spawn(const std::shared_ptr<PtySessionTable>& sessions, command::Host& host,
                              const PtySpawnOptions& options, const platform::Caller* follower = nullptr,
                              std::optional<std::uint64_t> scrollback = std::nullopt);
// The page `caller` has processed `length` more of the session's output. An
// unknown session is not an error; neither is a page that is no longer shown.
void pty_ack(PtySessionTable& sessions, const platform::Caller& caller, const std::string& id, std::uint64_t length);
// The window `label` shows `document` now (0: it is gone).
void pty_document_changed(PtySessionTable& sessions, std::string_view label, std::uint64_t document);
// Answers once the bytes are queued, or with the failure of an earlier write.
Status pty_write(PtySessionTable& sessions, const std::string& id, std::string_view data);
// pty_write, once the main agent was found running below the session's shell.
Status pty_write_agent(PtySessionTable& sessions, const std::string& id, std::string_view data);
Status pty_resize(PtySessionTable& sessions, const std::string& id, std::uint16_t cols, std::uint16_t rows);
void pty_kill(PtySessionTable& sessions, const std::string& id);
// The sessions that run a program other than an idle shell (see
// PtySession::runs_program).
std::size_t count_sessions_running_programs(PtySessionTable& sessions);

}  // namespace buildloft::pty
