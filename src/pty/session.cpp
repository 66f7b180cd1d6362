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

void PtySession::run(const std::shared_ptr<PtySessionTable>& table, platform::Shell* shell) {
  Utf8Stream decoder;
  std::string batch;  // decoded output not sent yet
  Clock::time_point batch_due{};
  bool reading = true;
  bool exited = false;
  std::optional<int> code;
  Clock::time_point drain_due{};
  std::string writing;  // the input being written, from `written` on
  std::size_t written = 0;
  std::vector<char> buf(kReadChunk);

  // What scrolls out unseen is left out of the batch as it comes.
  std::optional<UnseenLines> unseen;
  const auto keep = [&] {
    return unseen_keep(*scrollback_, std::max<std::size_t>(rows_.load(), kLeastRowsForUnseen));
  };
  if (scrollback_) unseen.emplace(keep());
  // The rule with the pane's rows as they are now.
  const auto unseen_now = [&]() -> UnseenLines& {
    unseen->set_keep(keep());
    return *unseen;
  };
  // Whether output waits for the page (only where it is left out as it
  // waits), and until when it waits after a piece of a flood.
  bool waiting = false;
  Clock::time_point paused_until{};
  // What was sent since `sent_since`, and its line feeds.
  Clock::time_point sent_since{};
  std::size_t sent_lately = 0, feeds_lately = 0;
  constexpr auto kFloodPause = std::chrono::milliseconds(kFloodPauseMillis);

  auto send_output = [&](std::string_view text) {
    count_output(utf16_length(text));
    emit_session_event(*table, shell, "pty-output", json{{"id", id_}, {"data", text}});
  };
  // Sends whole pieces of the limit, or everything; what waits for the page
  // stays, unless `force`.
  auto send_batch = [&](bool everything, bool force = false) {
    if (unseen) {
      if (!force && Clock::now() < paused_until) return;
      unseen_now().settle(batch, force);
    }
    std::string_view rest = batch;
    while (!rest.empty() && (everything || rest.size() >= kMaxOutputEvent)) {
      if (unseen && !force && (waiting = page_behind())) break;
      std::size_t len = utf8_prefix_within(rest, kMaxOutputEvent);
      if (len == 0) len = rest.size();
      if (unseen) unseen->sending(rest, len);
      send_output(rest.substr(0, len));
      if (unseen) {
        sent_lately += len;
        feeds_lately += static_cast<std::size_t>(std::count(rest.begin(), rest.begin() + len, '\n'));
      }
      rest.remove_prefix(len);
    }
    batch.erase(0, batch.size() - rest.size());
    if (!unseen) return;
    const auto now = Clock::now();
    if (sent_lately >= kMaxOutputEvent && feeds_lately > unseen->keep()) {
      paused_until = now + kFloodPause;
      sent_since = paused_until;
      sent_lately = feeds_lately = 0;
    } else if (now - sent_since >= kFloodPause) {
      sent_since = now;
      sent_lately = feeds_lately = 0;
    }
  };
  auto decoded = [&](std::size_t from) {
    if (!unseen) return;
    unseen_now().take(batch, from);
  };
  auto take_bytes = [&](std::string_view bytes, Clock::time_point now) {
    if (batch.empty()) batch_due = now + std::chrono::microseconds(kOutputDelayMicros);
    const std::size_t from = batch.size();
    decoder.feed(bytes, batch);
    decoded(from);
  };
  // Reads what is there, up to `cap` bytes; false once the output has ended.
  auto read_output = [&](std::size_t cap) {
    std::size_t total = 0;
    while (total < cap) {
      const ssize_t n = ::read(master_.get(), buf.data(), buf.size());
      if (n > 0) {
        take_bytes({buf.data(), static_cast<std::size_t>(n)}, Clock::now());
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // EIO: every holder of the terminal's other side has closed it.
      if (n < 0 && errno != EIO)
        emit_session_event(*table, shell, "pty-error", json(fmt::format("PTY read error ({}): {}", id_, last_os_error())));
      return false;
    }
    return true;
  };
  auto end_output = [&] {
    reading = false;
    const std::size_t from = batch.size();
    decoder.finish(batch);
    decoded(from);
    send_batch(true, true);
  };
  // Where output waits in the batch, reading stops while it is much, cut back.
  auto pace_output = [&] {
    if (!unseen) return;
    if (batch.size() >= kMaxWaiting) {
      unseen_now().settle(batch, true);
    }
    pace_reading(batch.size());
  };
  auto write_input = [&] {
    while (!input_closed_) {
      if (written == writing.size()) {
        writing.clear();
        written = 0;
        if (!take_input(writing)) return;
      }
      const ssize_t n = ::write(master_.get(), writing.data() + written, writing.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fail_input(last_os_error());
      writing.clear();
      written = 0;
      return;
    }
    writing.clear();
    written = 0;
  };
  auto reap = [&] {
    siginfo_t info{};
    std::unique_lock lock(mutex_);
    hang_up_before_reaping(lock);
    int r;
    do r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return false;  // not ended yet
    reaped_ = true;
    if (r == 0) code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return true;
  };
  auto leave_table = [&] {
    std::lock_guard lock(table->mutex);
    auto it = table->sessions.find(id_);
    if (it != table->sessions.end() && it->second.get() == this) table->sessions.erase(it);
  };

  while (reading || !exited) {
    if (!input_closed_ && writing.empty()) {
      written = 0;
      take_input(writing);
    }
    const bool want_write = !writing.empty() && !input_closed_;
    // While the page is behind, the output waits in the terminal.
    const bool want_read = reading && !held_;

    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {wake_.get(), POLLIN, 0};
    const int master_slot = (want_read || want_write) ? static_cast<int>(count) : -1;
    if (master_slot >= 0)
      fds[count++] = {master_.get(), static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
    const int pid_slot = !exited ? static_cast<int>(count) : -1;
    if (pid_slot >= 0) fds[count++] = {pidfd_.get(), POLLIN, 0};

    auto now = Clock::now();
    std::optional<Clock::time_point> due;
    // Output that waits for the page is sent once an acknowledgement wakes the session.
    if (!batch.empty() && !waiting) due = std::max(batch_due, paused_until);
    if (exited && reading && (!due || drain_due < *due)) due = drain_due;
    timespec wait{};
    if (due) wait = until(*due, now);
    const int ready = ::ppoll(fds, count, due ? &wait : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) {
      // Out of kernel memory, say: wait a moment and try again.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ready > 0) {
      if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &n, sizeof n);
      }
      if (master_slot >= 0) {
        const short ev = fds[master_slot].revents;
        if (want_read && (ev & (POLLIN | POLLHUP | POLLERR))) {
          if (!read_output(kReadChunk)) end_output();
        }
        if (want_write && (ev & (POLLOUT | POLLERR | POLLHUP))) write_input();
      }
      if (pid_slot >= 0 && (fds[pid_slot].revents & POLLIN) && reap()) {
        exited = true;
        leave_table();
        close_input();
        drain_due = Clock::now() + kDrainAfterExit;
      }
    }

    now = Clock::now();
    waiting = false;
    if (reading && batch.size() >= kMaxOutputEvent) send_batch(false);
    if (!batch.empty() && now >= batch_due) send_batch(true);
    pace_output();
    if (exited && reading && now >= drain_due) {
      read_output(kFinalDrain);
      end_output();
    }
  }

  json exit_code = code ? json(*code) : json(nullptr);
  emit_session_event(*table, shell, "pty-exit", json{{"id", id_}, {"code", exit_code}});
}

}  // namespace buildloft::pty
