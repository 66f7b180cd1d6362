#pragma once
// A DevTools protocol connection over a pair of pipes: JSON messages, each
// ended by a NUL byte. One reader thread hands each answer to the call that
// waits for its id and each event to the event handler; it also drains a
// second descriptor (the browser's standard error), keeping only its tail.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/fd.hpp"
#include "core/json.hpp"

namespace buildloft::native_social {

// How one call ended.
struct CallOutcome {
  enum class Kind {
    Answer,         // `value`: the method's result object
    ProtocolError,  // `message`: the error's message
    TimedOut,       // no answer within the limit
    Dropped,        // the connection closed, or the call's session detached, first
  };
  Kind kind = Kind::Dropped;
  json value;
  std::string message;
};

class DevtoolsPipe {
 public:
  // `method`, `params`, and the session id ("" for the browser's own events).
  // Runs on the reader thread: it must not call back into the pipe and wait.
  using EventHandler = std::function<void(const std::string& method, const json& params, const std::string& session)>;
  // Runs on the reader thread once the connection has closed, before the
  // calls still waiting are ended.
  using CloseHandler = std::function<void()>;

  // `to_browser` is written, `from_browser` read; `stderr_fd` (may be empty)
  // is read and only its last kStderrTail bytes kept.
  DevtoolsPipe(UniqueFd to_browser, UniqueFd from_browser, UniqueFd stderr_fd, EventHandler on_event,
               CloseHandler on_close);
  // Closes both ends and joins the reader.
  ~DevtoolsPipe();
  DevtoolsPipe(const DevtoolsPipe&) = delete;
  DevtoolsPipe& operator=(const DevtoolsPipe&) = delete;

  // One method call, on the browser (`session` empty) or on a flat session;
  // waits at most `limit` for its answer. A call on a closed connection is
  // dropped at once.
  CallOutcome call(std::string_view method, const json& params, std::string_view session,
                   std::chrono::milliseconds limit);
  // Drops every call still waiting on `session` (it detached).
  void drop_session(const std::string& session);
  // Whether the reader has seen the connection end.
  bool closed() const;
  // Waits at most `limit` for the reader to have seen the end and drained
  // standard error; true when it has.
  bool wait_ended(std::chrono::milliseconds limit);
  // The kept tail of the browser's standard error.
  std::string stderr_tail() const;

  static constexpr std::size_t kStderrTail = 4096;
  // A message longer than this is skipped (up to its NUL) and never parsed.
  static constexpr std::size_t kMaxMessage = 256u << 20;

 private:
  struct Slot {
    std::string session;
    std::optional<CallOutcome> outcome;
  };

  void read_loop();
  void handle_message(std::string_view text);
  void finish(std::uint64_t id, CallOutcome outcome);
  void close_connection();
  // Writes the whole message before `deadline`; false when it could not.
  bool send(std::string_view message, std::chrono::steady_clock::time_point deadline);

  UniqueFd to_browser_;
  UniqueFd from_browser_;
  UniqueFd stderr_;
  UniqueFd wake_read_, wake_write_;  // ends the reader's poll
  EventHandler on_event_;
  CloseHandler on_close_;

  std::timed_mutex write_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  bool reader_ended_ = false;
  std::string stderr_tail_;
  std::thread reader_;
};

}  // namespace buildloft::native_social
