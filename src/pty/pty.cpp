/*
 * Carries out the terminal commands over one shared table of sessions. pty_spawn opens a terminal,
 * starts the program, enters the session in the table and then gives it a detached thread, which
 * moves the input and output and reaps the program. Later commands find the session by id; most
 * work on a shared pointer after the table's lock is released. `mutex` guards the sessions and
 * documents, `threads_mutex` the thread count, and `events_mutex` the switch that stops events at
 * exit.
 */
#include "pty/pty.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command/caller_guard.hpp"
#include "command/table.hpp"
#include "core/runtime_root.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "pty/proc.hpp"
#include "pty/session.hpp"
#include "pty/terminal.hpp"
#include "text_model/text_model.hpp"

namespace buildloft::pty {

namespace {

// How long the exit path waits for the sessions' threads to finish.
constexpr auto kExitWait = std::chrono::seconds(2);

// The shared pointer keeps the session alive for the caller even if its thread or pty_kill removes
// it from the table meanwhile.
std::shared_ptr<PtySession> find_session(PtySessionTable& table, const std::string& id) {
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(id);
  return it == table.sessions.end() ? nullptr : it->second;
}

// Finding and erasing under one lock means that of two callers with the same id just one gets the
// session; the other gets null.
std::shared_ptr<PtySession> take_session(PtySessionTable& table, const std::string& id) {
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(id);
  if (it == table.sessions.end()) return nullptr;
  auto session = std::move(it->second);
  table.sessions.erase(it);
  return session;
}

// Whether the calling page is the document its window shows. Under the
// table's lock, which a change of document takes too: a session never gets
// a follower that has already gone.
bool shown(const PtySessionTable& table, const platform::Caller& caller) {
  auto it = table.documents.find(caller.label);
  // A window without an entry matches only a caller whose document is 0.
  return it == table.documents.end() ? caller.document == 0 : it->second == caller.document;
}

// The count goes up before the thread exists, so the exit path cannot see zero while one is
// starting. If no thread can be created, the count is taken back and the session is left for the
// caller to end.
Status start_session_thread(const std::shared_ptr<PtySessionTable>& table, std::shared_ptr<PtySession> session,
                            platform::Shell* shell) {
  {
    std::lock_guard lock(table->threads_mutex);
    ++table->threads;
  }
  try {
    // The thread is detached, so it holds the table by shared pointer: the locks and the condition
    // variable stay valid even when it outlasts the exit wait.
    std::thread([table, session = std::move(session), shell]() mutable {
      session->run(table, shell);
      // The session's descriptors close here, before the thread counts as done.
      session.reset();
      {
        std::lock_guard lock(table->threads_mutex);
        --table->threads;
      }
      table->threads_done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(table->threads_mutex);
    --table->threads;
    return fail(e.what());
  }
  return {};
}

}  // namespace

// Order matters from the spawn on: the session is entered in the table before its thread starts,
// and a failure after the program has started has to end that program here.
Result<std::string> pty_spawn(const std::shared_ptr<PtySessionTable>& table, command::Host& host,
                              const PtySpawnOptions& options, const platform::Caller* follower,
                              std::optional<std::uint64_t> scrollback) {
  const TerminalSize size = floor_size(options.cols, options.rows);
  auto pty = open_pty(size);
  if (!pty) return fail("Failed to open PTY: " + pty.error());

  Command command;
  command.program = options.shell ? *options.shell : default_shell();
  if (options.cwd) {
    // A folder that is blank or "." leaves command.cwd unset.
    const auto folder = trim_white_space(*options.cwd);
    if (!folder.empty() && folder != ".") command.cwd = std::string(folder);
  }
  if (options.args) command.args = *options.args;
  command.env = inherited_environment();
  if (options.text_byok_agent) {
    // Without a key the call fails here, before any program is started.
    auto key = text_model::require_text_key(host.vault);
    if (!key) return fail(key.error());
    set_env(command.env, "QUORLENIX_BYOK_API_KEY", std::move(*key));
  }
  if (options.env)
    for (const auto& [k, v] : options.env->items) set_env(command.env, k, v);
  // Set after the caller's variables, which themselves come after the inherited ones and the key,
  // so these two values are the last given for their names.
  set_env(command.env, "TERM", "xterm-256color");
  set_env(command.env, "COLORTERM", "truecolor");

  // The session's thread waits on the master without blocking in a read or write.
  const int flags = ::fcntl(pty->master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pty->master.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return fail("Failed to clone PTY reader: " + last_os_error());
  // Commands write to this descriptor to break the session thread's poll, for instance when input
  // is queued or a kill is asked for.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("Failed to take PTY writer: " + last_os_error());

  auto child = spawn_on_pty(*pty, command);
  if (!child) return fail("Failed to spawn shell: " + child.error());
  // The parent's copy of the slave side has to go: while it is open, the master does not report
  // the end of output after the program has closed its own.
  pty->slave.reset();

  std::string id = random_uuid_hyphenated();
  auto session = std::make_shared<PtySession>(id, std::move(pty->master), std::move(*child), std::move(wake));
  if (!command.args.empty()) session->started_as_command();
  // The limit is 16,777,216 lines, applied in 64 bits before narrowing to size_t. This comes
  // before the thread starts, because the thread decides at its start whether to leave output out.
  if (scrollback)
    session->leave_out_unseen(static_cast<std::size_t>(std::min<std::uint64_t>(*scrollback, 1u << 24)), size);
  {
    std::lock_guard lock(table->mutex);
    // The check, the follower and the table entry share one lock. A change of document therefore
    // either comes first and is seen by shown(), or comes after and finds this session to notify.
    // The session's own lock is taken inside the table's; taking them the other way round
    // elsewhere could deadlock.
    if (follower && shown(*table, *follower)) session->follow(Follower{follower->label, follower->document});
    table->sessions[id] = session;
  }
  // The thread removes the session from the table when the program ends. Were it entered after the
  // start, a program that ended at once would leave a dead entry behind.
  if (auto started = start_session_thread(table, session, &host.shell); !started) {
    take_session(*table, id);
    // With no thread to reap the program, it is killed and waited for right here.
    session->end_now();
    return fail("Failed to clone PTY reader: " + started.error());
  }
  return id;
}

Status pty_write(PtySessionTable& sessions, const std::string& id, std::string_view data) {
  auto session = find_session(sessions, id);
  if (!session) return fail("PTY session not found: " + id);
  // Returns once the bytes are queued; an error met by the thread while writing is reported by a
  // later call.
  return session->write(data);
}

Status pty_write_agent(PtySessionTable& sessions, const std::string& id, std::string_view data) {
  auto session = find_session(sessions, id);
  if (!session) return fail("The Main Agent terminal is closed");
  const pid_t pid = session->pid();
  // The session is let go while the process table is searched, so one that ends meanwhile can
  // close. pty_write looks the id up again and answers "not found" in that case.
  session.reset();
  auto found = agent_runs_below(pid);
  // A search that could not be made refuses the text as well: no answer is not taken for a yes.
  if (!found) return fail("Could not verify the running Main Agent; no brief was sent");
  if (!*found) return fail("The Main Agent is not running. Start it successfully before sending a creative brief");
  return pty_write(sessions, id, data);
}

Status pty_resize(PtySessionTable& sessions, const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  auto session = find_session(sessions, id);
  if (!session) return fail("PTY session not found: " + id);
  if (auto r = session->resize(floor_size(cols, rows)); !r) return fail("Failed to resize PTY: " + r.error());
  return {};
}

// Unlike the other commands, this one keeps the table's lock through the session call, so the page
// cannot change between the check and the acknowledgement. That matters because acknowledging also
// makes the page the session's follower.
void pty_ack(PtySessionTable& sessions, const platform::Caller& caller, const std::string& id, std::uint64_t length) {
  std::lock_guard lock(sessions.mutex);
  auto it = sessions.sessions.find(id);
  if (it == sessions.sessions.end() || !shown(sessions, caller)) return;
  it->second->acknowledge(Follower{caller.label, caller.document},
                          static_cast<std::size_t>(std::min<std::uint64_t>(length, SIZE_MAX)));
}

void pty_document_changed(PtySessionTable& sessions, std::string_view label, std::uint64_t document) {
  std::vector<std::shared_ptr<PtySession>> live;
  {
    std::lock_guard lock(sessions.mutex);
    // The new document is recorded before any session is told. From then on shown() turns away
    // late acknowledgements from the old page, which could otherwise make it the follower again.
    if (document == 0)
      sessions.documents.erase(std::string(label));
    else
      sessions.documents[std::string(label)] = document;
    live.reserve(sessions.sessions.size());
    for (const auto& [id, session] : sessions.sessions) live.push_back(session);
  }
  // Told outside the table's lock, on copied pointers. A session already followed by the new
  // document is left as it is.
  for (const auto& session : live) session->document_changed(label, document);
}

void pty_kill(PtySessionTable& sessions, const std::string& id) {
  // The id is unknown to other commands as soon as it is taken out, though the thread still has to
  // reap the program and send "pty-exit". An unknown id does nothing.
  if (auto session = take_session(sessions, id)) session->kill();
}

std::size_t count_sessions_running_programs(PtySessionTable& sessions) {
  std::vector<std::shared_ptr<PtySession>> live;
  {
    std::lock_guard lock(sessions.mutex);
    for (const auto& [id, session] : sessions.sessions) live.push_back(session);
  }
  // Each session takes its own lock and asks the terminal for its foreground group, so this runs
  // on copies without holding up the table.
  return static_cast<std::size_t>(
      std::count_if(live.begin(), live.end(), [](const auto& session) { return session->runs_program(); }));
}

void kill_all_pty_sessions(const std::shared_ptr<PtySessionTable>& sessions) {
  const auto& table = sessions;
  decltype(table->sessions) taken;
  {
    std::lock_guard lock(table->mutex);
    // The swap empties the table in one step and frees its lock, which the session threads need
    // when their programs end.
    taken.swap(table->sessions);
  }
  for (auto& [id, session] : taken) session->kill();
  // Drops this function's references, leaving each running thread to close its session's
  // descriptors before it counts as done.
  taken.clear();
  {
    std::unique_lock lock(table->threads_mutex);
    // Covers the threads of sessions killed earlier too, since they stay in the count until they
    // finish. After two seconds the exit goes on regardless.
    table->threads_done.wait_for(lock, kExitWait, [&] { return table->threads == 0; });
  }
  // Events are sent under a shared hold of this lock, so the exclusive one waits for any in
  // progress. A thread that outlasts the wait then finds the switch set and leaves the shell
  // pointer alone.
  std::unique_lock gate(table->events_mutex);
  table->events_closed = true;
}

void register_pty_commands(command::Table& t, std::shared_ptr<PtySessionTable> sessions) {
  using command::Answer, command::Context;
  namespace arg = command::arg;
  // Most handlers below capture this plain reference; the shared pointer copied into the pty_spawn
  // handler keeps the table alive for as long as that handler is registered.
  PtySessionTable& table = *sessions;
  t.at_exit([sessions] {
    // Both numbers are taken before the kill, which empties the table. One idle shell is logged as
    // "ended 1 terminal session (0 running a program)".
    const std::size_t running = count_sessions_running_programs(*sessions);
    std::size_t open = 0;
    {
      std::lock_guard lock(sessions->mutex);
      open = sessions->sessions.size();
    }
    kill_all_pty_sessions(sessions);
    append_log_line(fmt::format("exit: ended {} terminal session{} ({} running a program)", open,
                                open == 1 ? "" : "s", running));
  });
  t.count_running_programs([&table] { return count_sessions_running_programs(table); });
  // A page that goes away no longer paces the sessions it followed.
  t.host().shell.watch_documents([weak = std::weak_ptr<PtySessionTable>(sessions)](std::string_view label,
                                                                                   std::uint64_t document) {
    // The weak pointer lets the watcher stay registered without keeping the table alive; once the
    // table is gone, a change of document is ignored.
    if (auto table = weak.lock()) pty_document_changed(*table, label, document);
  });
  // Beside the options: `flowControl`, the caller acknowledges the output
  // (pty_ack); `scrollback`, what scrolls out of its emulator unseen may be left out.
  t.sync<arg::Record<PtySpawnOptions>, arg::OptBool, arg::OptWhole>(
      "pty_spawn", {"options", "flowControl", "scrollback"},
      [sessions](Context& ctx, PtySpawnOptions options, std::optional<bool> flow_control,
                 std::optional<std::uint64_t> scrollback) -> Answer {
        // An absent flowControl counts as false and leaves the session without a follower. The
        // caller's address is needed just during the call, as the session stores its own copy of
        // the label and document.
        auto id = pty_spawn(sessions, ctx.host, options, flow_control.value_or(false) ? &ctx.caller : nullptr,
                            scrollback);
        if (!id) return fail(id.error());
        return json(*id);
      });
  t.sync<arg::Record<PtyWritePayload>>("pty_write", {"payload"},
                                       [&table](Context&, PtyWritePayload payload) -> Answer {
                                         if (auto r = pty_write(table, payload.id, payload.data); !r)
                                           return fail(r.error());
                                         return json(nullptr);
                                       });
  t.async<arg::Record<PtyWritePayload>>("pty_write_agent", "Agent handoff task failed", {"payload"},
                                        [&table](Context&, PtyWritePayload payload) -> Answer {
                                          if (auto r = pty_write_agent(table, payload.id, payload.data); !r)
                                            return fail(r.error());
                                          return json(nullptr);
                                        });
  // Acknowledgements may come by the hundred a second: on the pool, not in the
  // lane behind slow commands.
  t.async<arg::Text, arg::Whole>("pty_ack", "Terminal acknowledgement failed", {"id", "length"},
                                 [&table](Context& ctx, std::string id, std::uint64_t length) -> Answer {
                                   // A caller that fails this check gets an error, whereas pty_ack
                                   // passes over a page that is no longer shown in silence.
                                   if (auto r = command::ensure_main_window_caller(ctx.caller); !r)
                                     return fail(r.error());
                                   pty_ack(table, ctx.caller, id, length);
                                   return json(nullptr);
                                 });
  t.sync<arg::Text, arg::U16, arg::U16>(
      "pty_resize", {"id", "cols", "rows"},
      [&table](Context&, std::string id, std::uint16_t cols, std::uint16_t rows) -> Answer {
        if (auto r = pty_resize(table, id, cols, rows); !r) return fail(r.error());
        return json(nullptr);
      });
  t.sync<arg::Text>("pty_kill", {"id"}, [&table](Context&, std::string id) -> Answer {
    // Answers null whether or not the session existed, so killing one that has already ended is no
    // error.
    pty_kill(table, id);
    return json(nullptr);
  });
  t.sync<>("default_shell", {}, [](Context&) -> Answer { return json(default_shell()); });
}

}  // namespace buildloft::pty
