/*
 * Matches method calls written to one pipe with answers read from another. call() registers a slot
 * under a fresh id, send() writes the message, and the caller then sleeps on answered_ until the
 * reader thread fills the slot, the connection closes or the deadline passes. mutex_ guards the
 * pending slots, the flags and the standard-error tail; write_mutex_ keeps messages from mixing.
 * send() may take mutex_ while it holds write_mutex_, so taking them in the reverse order would
 * risk a deadlock.
 */
#include "native_social/devtools_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace buildloft::native_social {

namespace {

// Kept between 0 and 60000: a negative timeout would make poll wait for ever, and the cap keeps
// the value within an int. With 90 s left it gives 60000 and send() asks again later; less than a
// millisecond counts as 0, out of time.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
}

}  // namespace

DevtoolsPipe::DevtoolsPipe(UniqueFd to_browser, UniqueFd from_browser, UniqueFd stderr_fd, EventHandler on_event,
                           CloseHandler on_close)
    : to_browser_(std::move(to_browser)),
      from_browser_(std::move(from_browser)),
      stderr_(std::move(stderr_fd)),
      on_event_(std::move(on_event)),
      on_close_(std::move(on_close)) {
  // Writes wait with poll, under the caller's deadline, never in write(2).
  if (to_browser_) ::fcntl(to_browser_.get(), F_SETFL, ::fcntl(to_browser_.get(), F_GETFL) | O_NONBLOCK);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
  }
  reader_ = std::thread([this] { read_loop(); });
}

DevtoolsPipe::~DevtoolsPipe() {
  if (wake_write_) {
    const char byte = 0;
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
  }
  // The reader runs on_close_ before it ends, so whatever the handlers use must still exist here.
  // Destroying the pipe from a handler would make the reader join itself.
  if (reader_.joinable()) reader_.join();
  close_connection();
}

bool DevtoolsPipe::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string DevtoolsPipe::stderr_tail() const {
  std::lock_guard lock(mutex_);
  return stderr_tail_;
}

void DevtoolsPipe::read_loop() {
  std::string buffer;
  bool skipping = false;  // inside a message past kMaxMessage
  char chunk[65536];
  bool stderr_open = static_cast<bool>(stderr_);
  for (;;) {
    // poll ignores a negative descriptor and leaves its revents at zero, which is how the third
    // entry stays out once standard error has ended.
    pollfd fds[3] = {{from_browser_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (stderr_open) fds[2].fd = stderr_.get();
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[2].revents) {
      const ssize_t n = ::read(stderr_.get(), chunk, sizeof chunk);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        stderr_tail_.append(chunk, static_cast<std::size_t>(n));
        if (stderr_tail_.size() > kStderrTail) stderr_tail_.erase(0, stderr_tail_.size() - kStderrTail);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Left in the set, an ended descriptor would make every poll return at once.
        stderr_open = false;
      }
    }
    if (!fds[0].revents) continue;
    const ssize_t n = ::read(from_browser_.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    // One read may hold several messages or a part of one: after {"id":1}, a NUL and {"id" the
    // first is handled and the rest waits in `buffer` for the next read.
    while (!data.empty()) {
      const auto nul = data.find('\0');
      const std::string_view piece = data.substr(0, nul);
      if (!skipping) {
        buffer.append(piece);
        if (buffer.size() > kMaxMessage) {
          // A call whose answer is skipped here hears nothing and waits out its limit.
          buffer.clear();
          skipping = true;
        }
      }
      if (nul == std::string_view::npos) break;
      if (!skipping) handle_message(buffer);
      buffer.clear();
      skipping = false;
      data.remove_prefix(nul + 1);
    }
  }
  // Standard error may still hold the reason the browser ended.
  if (stderr_open) {
    ::fcntl(stderr_.get(), F_SETFL, ::fcntl(stderr_.get(), F_GETFL) | O_NONBLOCK);
    // Non-blocking, so this stops at what is there now, even if another process still holds the
    // write end open.
    for (ssize_t n; (n = ::read(stderr_.get(), chunk, sizeof chunk)) > 0;) {
      std::lock_guard lock(mutex_);
      stderr_tail_.append(chunk, static_cast<std::size_t>(n));
      if (stderr_tail_.size() > kStderrTail) stderr_tail_.erase(0, stderr_tail_.size() - kStderrTail);
    }
  }
  // Its owner learns of the end before any waiting call does.
  if (on_close_) on_close_();
  close_connection();
  std::lock_guard lock(mutex_);
  // Set last, so once wait_ended returns true, on_close_ has run and the tail no longer changes.
  reader_ended_ = true;
  answered_.notify_all();
}

bool DevtoolsPipe::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return answered_.wait_for(lock, limit, [this] { return reader_ended_; });
}

void DevtoolsPipe::handle_message(std::string_view text) {
  auto message = parse_json(text);
  if (!message || !message->is_object()) return;
  if (auto id = message->find("id"); id != message->end()) {
    if (!id->is_number_unsigned()) return;
    CallOutcome outcome;
    if (auto error = message->find("error"); error != message->end()) {
      outcome.kind = CallOutcome::Kind::ProtocolError;
      auto text = error->is_object() ? error->find("message") : error->end();
      outcome.message = text != error->end() && text->is_string() ? text->get<std::string>() : error->dump();
    } else {
      outcome.kind = CallOutcome::Kind::Answer;
      auto result = message->find("result");
      outcome.value = result != message->end() ? std::move(*result) : json::object();
    }
    finish(id->get<std::uint64_t>(), std::move(outcome));
    return;
  }
  auto method = message->find("method");
  if (method == message->end() || !method->is_string()) return;
  auto params = message->find("params");
  auto session = message->find("sessionId");
  // Calls on a session that detached get no answer any more.
  if (*method == "Target.detachedFromTarget" && params != message->end() && params->is_object())
    if (auto detached = params->find("sessionId"); detached != params->end() && detached->is_string())
      drop_session(detached->get<std::string>());
  if (!on_event_) return;
  // The reader outlives any one event: a handler's fault drops that event only.
  try {
    on_event_(method->get<std::string>(), params != message->end() ? *params : json::object(),
              session != message->end() && session->is_string() ? session->get<std::string>() : std::string());
  } catch (const std::exception&) {
  }
}

void DevtoolsPipe::finish(std::uint64_t id, CallOutcome outcome) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // its caller gave up
  // The caller shares the slot, so it outlives the erase below. All waiters share one condition
  // variable, so each is woken to look at its own slot.
  it->second->outcome = std::move(outcome);
  pending_.erase(it);
  answered_.notify_all();
}

void DevtoolsPipe::drop_session(const std::string& session) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->session == session) {
      it->second->outcome = CallOutcome{};
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  answered_.notify_all();
}

// Only marks the end and wakes the callers; the descriptors stay open until destruction, since the
// reader may still be polling them. Running it again changes nothing.
void DevtoolsPipe::close_connection() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, slot] : pending_) slot->outcome = CallOutcome{};
  pending_.clear();
  answered_.notify_all();
}

bool DevtoolsPipe::send(std::string_view message, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock write(write_mutex_, std::defer_lock);
  if (!write.try_lock_until(deadline)) return false;
  std::size_t written = 0;
  while (written < message.size()) {
    const ssize_t n = ::write(to_browser_.get(), message.data() + written, message.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is full. If time runs out with nothing written, the stream is still whole, so the
    // connection stays open and only this call fails.
    if (n < 0 && errno == EAGAIN) {
      const int wait = remaining_ms(deadline);
      if (wait > 0) {
        pollfd out{to_browser_.get(), POLLOUT, 0};
        ::poll(&out, 1, wait);
        continue;
      }
      // Out of time: a message cut short would garble the stream.
      if (written > 0) close_connection();
      return false;
    }
    // A broken pipe: the browser is gone.
    close_connection();
    return false;
  }
  return true;
}

CallOutcome DevtoolsPipe::call(std::string_view method, const json& params, std::string_view session,
                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto slot = std::make_shared<Slot>();
  slot->session = std::string(session);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return CallOutcome{};
    id = next_id_++;
    // Registered before the message is sent, as the answer may arrive before send() returns. The
    // closed_ check is under the same lock, so a later close finds this slot and ends it.
    pending_[id] = slot;
  }
  // The parameters are written in place, not copied into a message first:
  // a call may carry megabytes.
  json head = {{"id", id}, {"method", method}};
  if (!session.empty()) head["sessionId"] = session;
  std::string text = head.dump(-1, ' ', false, json::error_handler_t::replace);
  // Drops the closing brace so the parameters can follow: {"id":7,"method":"M"} becomes
  // {"id":7,"method":"M","params":{}}. JSON escapes a NUL inside text, so the one added at the end
  // can only mean the end.
  text.pop_back();
  text += R"(,"params":)";
  text += params.dump(-1, ' ', false, json::error_handler_t::replace);
  text += "}";
  text.push_back('\0');
  const bool sent = send(text, deadline);

  std::unique_lock lock(mutex_);
  if (sent) answered_.wait_until(lock, deadline, [&] { return slot->outcome.has_value(); });
  // Looked at even when send() failed, since a close has filled the slot with Dropped. A failed
  // send on a connection that stays open is reported as TimedOut.
  if (slot->outcome) return std::move(*slot->outcome);
  // A late answer then finds no slot, and finish() ignores it.
  pending_.erase(id);
  CallOutcome out;
  out.kind = closed_ ? CallOutcome::Kind::Dropped : CallOutcome::Kind::TimedOut;
  return out;
}

}  // namespace buildloft::native_social
