#pragma once
// The table of live terminal sessions: a part of the program state, shared
// with every session's own thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace buildloft::pty {

class PtySession;

struct PtySessionTable {
  // Held only to look a session up, enter it or remove it.
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<PtySession>> sessions;
  // The document each window shows, as the shell reports it.
  std::unordered_map<std::string, std::uint64_t> documents;

  // Session threads still running.
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  std::size_t threads = 0;

  // Every event of a session passes this gate; closed on the way out, so no
  // session thread touches the shell after the sessions were killed.
  std::shared_mutex events_mutex;
  bool events_closed = false;
};

}  // namespace buildloft::pty
