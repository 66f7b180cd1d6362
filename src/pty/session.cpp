#include "pty/session.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/process/pidfd.hpp"
#include "core/process/tree.hpp"
#include "platform/shell.hpp"
#include "pty/unseen.hpp"
#include "pty/utf8_stream.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace buildloft::pty {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// After the program ended, output still arriving is forwarded this long.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);
// What a last read takes when that second has passed.
constexpr std::size_t kFinalDrain = 256 * 1024;

timespec until(Clock::time_point due, Clock::time_point now) {
  const auto left = due > now ? due - now : Clock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

void emit_session_event(PtySessionTable& table, platform::Shell* shell, std::string_view event, const json& payload) {
  std::shared_lock lock(table.events_mutex);
  if (table.events_closed || !shell) return;
  shell->emit(event, payload);
}

PtySession::PtySession(std::string id, UniqueFd master, Child child, UniqueFd wake)
    : id_(std::move(id)), pid_(child.pid), master_(std::move(master)), pidfd_(std::move(child.pidfd)),
      wake_(std::move(wake)) {}

void PtySession::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

Status PtySession::write(std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    if (write_error_) {
      std::string error = std::move(*write_error_);
      write_error_.reset();
      return fail("Failed to write to PTY: " + error);
    }
    if (input_closed_) return fail("PTY session not found: " + id_);
    if (queued_ >= kMaxQueuedInput)
      return fail(fmt::format("Failed to write to PTY: the program is not reading its input ({} MiB waiting)",
                              queued_ / (1024 * 1024)));
    if (bytes.empty()) return {};
    queue_.emplace_back(bytes);
    queued_ += bytes.size();
  }
  wake();
  return {};
}

Status PtySession::resize(TerminalSize size) {
  if (auto r = resize_pty(master_.get(), size); !r) return r;
  rows_ = size.rows;
  return {};
}

bool PtySession::runs_program() {
  std::lock_guard lock(mutex_);
  if (reaped_ || input_closed_) return false;
  if (command_) return true;
  const pid_t group = ::tcgetpgrp(master_.get());
  return group > 0 && group != pid_;
}

void PtySession::leave_out_unseen(std::size_t scrollback, TerminalSize size) {
  scrollback_ = scrollback;
  rows_ = size.rows;
}

void PtySession::kill() {
  {
    std::lock_guard lock(mutex_);
    input_closed_ = true;
    queue_.clear();
    queued_ = 0;
    // Not reaped yet: the pid still names this session and no other.
    if (!reaped_) {
      ::kill(-pid_, SIGHUP);
      ::kill(-pid_, SIGKILL);
      process::send_pidfd_signal(pidfd_.get(), SIGKILL);
      hang_up_pending_ = true;
    }
  }
  wake();
}

void PtySession::hang_up_before_reaping(std::unique_lock<std::mutex>& lock) {
  // The unreaped program keeps its pid, and so the session's id, from reuse.
  while (hang_up_pending_ && !reaped_) {
    hang_up_pending_ = false;
    lock.unlock();
    process::hang_up_session(pid_);
    lock.lock();
  }
}

void PtySession::close_input() {
  {
    std::lock_guard lock(mutex_);
    input_closed_ = true;
    queue_.clear();
    queued_ = 0;
  }
  wake();
}

void PtySession::end_now() {
  kill();
  std::unique_lock lock(mutex_);
  hang_up_before_reaping(lock);
  if (reaped_) return;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 &&
         errno == EINTR) {
  }
  reaped_ = true;
}

void PtySession::follow(Follower page) {
  std::lock_guard lock(mutex_);
  follower_ = std::move(page);
}

void PtySession::acknowledge(Follower page, std::size_t units) {
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    follower_ = std::move(page);
    unacked_ -= std::min(units, unacked_);
    if (!scrollback_ && held_ && unacked_ <= kUnackedLow) {
      held_ = false;
      resume = true;
    }
    if (waiting_ && unacked_ < kUnackedAhead) {
      waiting_ = false;
      resume = true;
    }
  }
  if (resume) wake();
}

void PtySession::document_changed(std::string_view label, std::uint64_t document) {
  {
    std::lock_guard lock(mutex_);
    if (!follower_ || follower_->label != label || follower_->document == document) return;
    follower_.reset();
    unacked_ = 0;
    held_ = false;
    waiting_ = false;
  }
  wake();
}

std::size_t PtySession::unacknowledged() {
  std::lock_guard lock(mutex_);
  return unacked_;
}

void PtySession::count_output(std::size_t units) {
  std::lock_guard lock(mutex_);
  if (!follower_) return;
  unacked_ += units;
  if (!scrollback_ && unacked_ >= kUnackedHigh) held_ = true;
}

void PtySession::pace_reading(std::size_t bytes) { held_ = bytes >= kMaxWaiting; }

bool PtySession::page_behind() {
  std::lock_guard lock(mutex_);
  waiting_ = follower_ && unacked_ >= kUnackedAhead;
  return waiting_;
}

bool PtySession::take_input(std::string& into) {
  std::lock_guard lock(mutex_);
  if (input_closed_ || queue_.empty()) return false;
  into = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= into.size();
  return true;
}

void PtySession::fail_input(std::string error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
  queue_.clear();
  queued_ = 0;
}

// The session's output on its way to the page: decoded into a batch, cut
// back as it comes where it would scroll out unseen, and sent in whole
// pieces of at most kMaxOutputEvent, none waiting longer than
// kOutputDelayMicros, paced by the page that follows the session.
class PtySession::Output {
 public:
  Output(PtySession& session, PtySessionTable& table, platform::Shell* shell)
      : session_(session), table_(table), shell_(shell) {
    if (session_.scrollback_) unseen_.emplace(keep());
  }

  // Output read from the program at `now`.
  void take(std::string_view bytes, Clock::time_point now) {
    if (batch_.empty()) batch_due_ = now + std::chrono::microseconds(kOutputDelayMicros);
    read_at_ = now;
    const std::size_t from = batch_.size();
    decoder_.feed(bytes, batch_);
    decoded(from);
  }
  // The program's output has ended: everything goes.
  void finish() {
    const std::size_t from = batch_.size();
    decoder_.finish(batch_);
    decoded(from);
    send_batch(true, true);
  }
  // When the batch is to be sent; none while it waits for an acknowledgement
  // to wake the session.
  std::optional<Clock::time_point> due() const {
    if (batch_.empty() || waiting_) return std::nullopt;
    return std::max(batch_due_, pause_end());
  }
  // Sends what is due at `now` (whole pieces while more is `reading`), and
  // paces reading by what is left.
  void send_due(bool reading, Clock::time_point now) {
    waiting_ = false;
    if (reading && batch_.size() >= kMaxOutputEvent) send_batch(false);
    if (!batch_.empty() && now >= batch_due_) send_batch(true);
    pace();
  }

 private:
  static constexpr auto kFloodPause = std::chrono::milliseconds(kFloodPauseMillis);
  static constexpr auto kFloodQuiet = std::chrono::milliseconds(kFloodQuietMillis);

  // The end of a pause after a piece of a flood: its time, or the program's quiet.
  Clock::time_point pause_end() const { return std::min(paused_until_, read_at_ + kFloodQuiet); }

  UnseenKeep keep() const {
    return unseen_keep(*session_.scrollback_, std::max<std::size_t>(session_.rows_.load(), kLeastRowsForUnseen));
  }
  // The rule with the pane's rows as they are now.
  UnseenLines& unseen_now() {
    unseen_->set_keep(keep());
    return *unseen_;
  }
  // What scrolls out unseen is left out of the batch as it comes.
  void decoded(std::size_t from) {
    if (unseen_) unseen_now().take(batch_, from);
  }
  void send(std::string_view text) {
    session_.count_output(utf16_length(text));
    emit_session_event(table_, shell_, "pty-output", json{{"id", session_.id_}, {"data", text}});
  }
  // Sends whole pieces of the limit, or everything; what waits for the page
  // stays, unless `force`.
  void send_batch(bool everything, bool force = false) {
    if (unseen_) {
      if (!force && Clock::now() < pause_end()) return;
      unseen_now().settle(batch_, force);
    }
    std::string_view rest = batch_;
    while (!rest.empty() && (everything || rest.size() >= kMaxOutputEvent)) {
      if (unseen_ && !force && (waiting_ = session_.page_behind())) break;
      std::size_t len = utf8_prefix_within(rest, kMaxOutputEvent);
      if (len == 0) len = rest.size();
      if (unseen_) unseen_->sending(rest, len);
      send(rest.substr(0, len));
      if (unseen_) {
        sent_lately_ += len;
        feeds_lately_ += static_cast<std::size_t>(std::count(rest.begin(), rest.begin() + len, '\n'));
      }
      rest.remove_prefix(len);
    }
    batch_.erase(0, batch_.size() - rest.size());
    if (unseen_) pause_after_flood();
  }
  // After a whole piece holding more lines than the page keeps, what comes
  // waits a moment and is cut back meanwhile.
  void pause_after_flood() {
    const auto now = Clock::now();
    if (sent_lately_ >= kMaxOutputEvent && feeds_lately_ > unseen_->keep()) {
      paused_until_ = now + kFloodPause;
      sent_since_ = paused_until_;
      sent_lately_ = feeds_lately_ = 0;
    } else if (now - sent_since_ >= kFloodPause) {
      sent_since_ = now;
      sent_lately_ = feeds_lately_ = 0;
    }
  }
  // Where output waits in the batch, reading stops while it is much, cut back.
  void pace() {
    if (!unseen_) return;
    if (batch_.size() >= kMaxWaiting) unseen_now().settle(batch_, true);
    session_.pace_reading(batch_.size());
  }

  PtySession& session_;
  PtySessionTable& table_;
  platform::Shell* shell_;
  Utf8Stream decoder_;
  std::string batch_;  // decoded output not sent yet
  Clock::time_point batch_due_{};
  Clock::time_point read_at_{};  // when output was last read
  std::optional<UnseenLines> unseen_;
  // Whether output waits for the page (only where it is left out as it
  // waits), and until when it waits after a piece of a flood.
  bool waiting_ = false;
  Clock::time_point paused_until_{};
  // What was sent since `sent_since_`, and its line feeds.
  Clock::time_point sent_since_{};
  std::size_t sent_lately_ = 0, feeds_lately_ = 0;
};

// The session's thread: the output, the input written as the program takes
// it, and the program's end.
class PtySession::Run {
 public:
  Run(PtySession& session, PtySessionTable& table, platform::Shell* shell)
      : session_(session), table_(table), shell_(shell), output_(session, table, shell), buf_(kReadChunk) {}

  // Until the program has ended and its output was forwarded (or a second
  // passed); answers its exit code, where it is known.
  std::optional<int> go() {
    while (reading_ || !exited_) step();
    return code_;
  }

 private:
  // Waits for the terminal, the program, a wake-up or the time due, and then
  // does what is to be done.
  void step() {
    if (!session_.input_closed_ && writing_.empty()) {
      written_ = 0;
      session_.take_input(writing_);
    }
    const bool want_write = !writing_.empty() && !session_.input_closed_;
    // While the page is behind, the output waits in the terminal.
    const bool want_read = reading_ && !session_.held_;

    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {session_.wake_.get(), POLLIN, 0};
    const int master_slot = (want_read || want_write) ? static_cast<int>(count) : -1;
    if (master_slot >= 0)
      fds[count++] = {session_.master_.get(), static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)),
                      0};
    const int pid_slot = !exited_ ? static_cast<int>(count) : -1;
    if (pid_slot >= 0) fds[count++] = {session_.pidfd_.get(), POLLIN, 0};

    const std::optional<Clock::time_point> when = due();
    timespec wait{};
    if (when) wait = until(*when, Clock::now());
    const int ready = ::ppoll(fds, count, when ? &wait : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) {
      // Out of kernel memory, say: wait a moment and try again.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    if (ready > 0) {
      if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(session_.wake_.get(), &n, sizeof n);
      }
      if (master_slot >= 0) {
        const short ev = fds[master_slot].revents;
        if (want_read && (ev & (POLLIN | POLLHUP | POLLERR))) {
          if (!read_output(kReadChunk)) end_output();
        }
        if (want_write && (ev & (POLLOUT | POLLERR | POLLHUP))) write_input();
      }
      if (pid_slot >= 0 && (fds[pid_slot].revents & POLLIN) && reap()) {
        exited_ = true;
        leave_table();
        session_.close_input();
        drain_due_ = Clock::now() + kDrainAfterExit;
      }
    }

    const auto now = Clock::now();
    output_.send_due(reading_, now);
    if (exited_ && reading_ && now >= drain_due_) {
      read_output(kFinalDrain);
      end_output();
    }
  }

  // The output's time, or the end of the drain after the program's exit.
  std::optional<Clock::time_point> due() const {
    std::optional<Clock::time_point> due = output_.due();
    if (exited_ && reading_ && (!due || drain_due_ < *due)) due = drain_due_;
    return due;
  }

  // Reads what is there, up to `cap` bytes; false once the output has ended.
  bool read_output(std::size_t cap) {
    std::size_t total = 0;
    while (total < cap) {
      const ssize_t n = ::read(session_.master_.get(), buf_.data(), buf_.size());
      if (n > 0) {
        output_.take({buf_.data(), static_cast<std::size_t>(n)}, Clock::now());
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // EIO: every holder of the terminal's other side has closed it.
      if (n < 0 && errno != EIO)
        emit_session_event(table_, shell_, "pty-error",
                           json(fmt::format("PTY read error ({}): {}", session_.id_, last_os_error())));
      return false;
    }
    return true;
  }

  void end_output() {
    reading_ = false;
    output_.finish();
  }

  void write_input() {
    while (!session_.input_closed_) {
      if (written_ == writing_.size()) {
        writing_.clear();
        written_ = 0;
        if (!session_.take_input(writing_)) return;
      }
      const ssize_t n = ::write(session_.master_.get(), writing_.data() + written_, writing_.size() - written_);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      session_.fail_input(last_os_error());
      writing_.clear();
      written_ = 0;
      return;
    }
    writing_.clear();
    written_ = 0;
  }

  // Whether the program has ended; then it is reaped and its code kept.
  bool reap() {
    siginfo_t info{};
    std::unique_lock lock(session_.mutex_);
    session_.hang_up_before_reaping(lock);
    int r;
    do r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(session_.pidfd_.get()), &info, WEXITED | WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return false;  // not ended yet
    session_.reaped_ = true;
    if (r == 0) code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return true;
  }

  void leave_table() {
    std::lock_guard lock(table_.mutex);
    auto it = table_.sessions.find(session_.id_);
    if (it != table_.sessions.end() && it->second.get() == &session_) table_.sessions.erase(it);
  }

  PtySession& session_;
  PtySessionTable& table_;
  platform::Shell* shell_;
  Output output_;
  std::vector<char> buf_;
  bool reading_ = true;
  bool exited_ = false;
  std::optional<int> code_;
  Clock::time_point drain_due_{};
  std::string writing_;  // the input being written, from `written_` on
  std::size_t written_ = 0;
};

void PtySession::run(const std::shared_ptr<PtySessionTable>& table, platform::Shell* shell) {
  const std::optional<int> code = Run(*this, *table, shell).go();
  json exit_code = code ? json(*code) : json(nullptr);
  emit_session_event(*table, shell, "pty-exit", json{{"id", id_}, {"code", exit_code}});
}

}  // namespace buildloft::pty
