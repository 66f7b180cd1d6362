#pragma once
// One live terminal: its program, its pseudo-terminal and its one thread, which
// forwards output, writes queued input in order and waits for the program.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "pty/session_table.hpp"
#include "pty/terminal.hpp"

namespace buildloft::platform {
class Shell;
}

namespace buildloft::pty {

// Output is sent in pieces of at most this many bytes, whole characters...
inline constexpr std::size_t kMaxOutputEvent = 64 * 1024;
// ...no byte waiting longer than this many microseconds.
inline constexpr int kOutputDelayMicros = 5000;
// Input the program has not taken yet, beyond which writes are refused.
inline constexpr std::size_t kMaxQueuedInput = 16 * 1024 * 1024;

// Output that the page following a session has not acknowledged yet, in
// UTF-16 code units (as the page counts its text): past the high mark the
// session stops reading its program's output, which then waits in its
// writes; it reads on once the page is back at the low mark.
inline constexpr std::size_t kUnackedHigh = 4 * 1024 * 1024;
inline constexpr std::size_t kUnackedLow = 3 * 1024 * 1024;
// A session that may leave out what scrolls out unseen sends no more while
// its page owes this much (about a full scrollback of short lines: more
// would only wait in the page): it reads on into its batch, where the long
// runs of lines are cut back as they come, and stops reading only while
// what waits there, cut back, is still kMaxWaiting.
inline constexpr std::size_t kUnackedAhead = 1024 * 1024;
inline constexpr std::size_t kMaxWaiting = 1024 * 1024;
// Once such a session has sent, within this many milliseconds, a whole piece
// of the limit holding more lines than the page keeps (a flood: all it
// showed has scrolled away), it waits as long before it sends again:
// meanwhile what comes is cut back, so that a flood crosses to the page its
// last screens and scrollback about once a second (each crossing costs the
// page a scrollback's worth of text and parsing). Once nothing more has been
// read for kFloodQuietMillis, the pause is over: what is left goes at once.
inline constexpr int kFloodPauseMillis = 1000;
inline constexpr int kFloodQuietMillis = 25;
// Rows counted for the page's screen at the least: the pane may grow
// between the cutting of a batch and its arrival.
inline constexpr std::uint16_t kLeastRowsForUnseen = 256;

// The page that acknowledges a session's output: one document of a window.
struct Follower {
  std::string label;
  std::uint64_t document = 0;
};

class PtySession {
 public:
  PtySession(std::string id, UniqueFd master, Child child, UniqueFd wake);
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  const std::string& id() const { return id_; }
  pid_t pid() const { return pid_; }

  // Queues the bytes for the session's writer. Answers the failure of an
  // earlier write instead, once.
  Status write(std::string_view bytes);
  Status resize(TerminalSize size);
  // Before the session runs: its program was started with arguments (a
  // command such as an agent), not as an interactive shell.
  void started_as_command() { command_ = true; }
  // Whether ending it would end a program other than an idle shell: a
  // command that still runs, or a shell whose terminal's foreground process
  // group is another than its own (it waits on a job typed in). False once
  // the program has ended or the session was killed.
  bool runs_program();
  // Before the session runs: the page's emulator keeps `scrollback` lines
  // beyond its screen and shows the output unchanged, so output that would
  // scroll out unseen may be left out.
  void leave_out_unseen(std::size_t scrollback, TerminalSize size);
  // Ends every process of the terminal session and stops taking input. The
  // program's group goes at once; the session's own thread ends the rest,
  // so the caller never waits on a walk of the process table.
  void kill();
  // Stops taking input; what was not written yet is dropped.
  void close_input();
  // For a session whose thread never started: kills and reaps the program.
  void end_now();

  // Output is counted against `page` from now on.
  void follow(Follower page);
  // `page` has processed `units` more of the output; it follows the session
  // from now on.
  void acknowledge(Follower page, std::size_t units);
  // The window `label` shows `document` now (0: the window is gone): its
  // page that followed the session is gone, and what it owed is forgotten.
  void document_changed(std::string_view label, std::uint64_t document);
  // Whether reading waits for the page, and what it has not acknowledged.
  bool held() const { return held_; }
  std::size_t unacknowledged();

  // The session's thread: returns once the program has ended and its output
  // was forwarded (or a second passed), after "pty-exit".
  void run(const std::shared_ptr<PtySessionTable>& table, platform::Shell* shell);

 private:
  // The session's thread and its output on the way to the page (session.cpp).
  class Output;
  class Run;

  void wake();
  // Ends the rest of the terminal session when kill() asked for it; called
  // with `lock` on mutex_ held, by the one that reaps the program.
  void hang_up_before_reaping(std::unique_lock<std::mutex>& lock);
  bool take_input(std::string& into);
  // Counts output sent to the page that follows the session.
  void count_output(std::size_t units);
  // Whether the page owes so much that output waits; then an acknowledgement
  // that brings it below the mark wakes the session.
  bool page_behind();
  // `bytes` of output wait in the batch: reading stops while they are
  // kMaxWaiting or more.
  void pace_reading(std::size_t bytes);
  void fail_input(std::string error);

  const std::string id_;
  const pid_t pid_;
  UniqueFd master_;
  UniqueFd pidfd_;
  UniqueFd wake_;

  std::mutex mutex_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  std::optional<std::string> write_error_;
  std::atomic<bool> input_closed_{false};
  bool reaped_ = false;  // once true, the pid may belong to another process
  // Set by kill(): the rest of the terminal session is still to be ended, by
  // whoever reaps the program, before it does.
  bool hang_up_pending_ = false;
  std::optional<Follower> follower_;
  std::size_t unacked_ = 0;
  std::atomic<bool> held_{false};
  // Set when output waits for the page to catch up.
  bool waiting_ = false;
  std::optional<std::size_t> scrollback_;
  bool command_ = false;
  std::atomic<std::uint16_t> rows_{0};
};

// Sends an event unless the table's gate is closed.
void emit_session_event(PtySessionTable& table, platform::Shell* shell, std::string_view event, const json& payload);

}  // namespace buildloft::pty
