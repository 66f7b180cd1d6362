#pragma once
// The program state handed to commands; lives as long as the process.
#include <memory>
#include <mutex>
#include <vector>

#include "core/json.hpp"

namespace buildloft::app {

struct PtySessionTable {
  std::mutex mutex;
};

struct WorkspaceStore {
  std::vector<json> workspaces;
  bool loaded = false;
};

struct AppState {
  // Shared: each session's exit watcher keeps the table alive.
  std::shared_ptr<PtySessionTable> pty_sessions = std::make_shared<PtySessionTable>();
  std::mutex workspaces_mutex;
  WorkspaceStore workspaces;
  std::mutex settings_mutex;
  json settings = json::object();
};

// The social console's live state.
struct NativeSocialState {
  std::mutex mutex;
};

}  // namespace buildloft::app
