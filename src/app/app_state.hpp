#pragma once
// The program state handed to commands; lives as long as the process.
#include <memory>
#include <mutex>
#include <vector>

#include "app/settings.hpp"
#include "core/json.hpp"
#include "pty/session_table.hpp"
#include "workspace/workspace_store.hpp"

namespace buildloft::app {

using PtySessionTable = pty::PtySessionTable;

using WorkspaceStore = workspace::WorkspaceStore;

struct AppState {
  // Shared: each session's exit watcher keeps the table alive.
  std::shared_ptr<PtySessionTable> pty_sessions = std::make_shared<PtySessionTable>();
  std::mutex workspaces_mutex;
  WorkspaceStore workspaces;
  std::mutex settings_mutex;
  AppSettings settings = default_settings();
};

// The social console's live state.
struct NativeSocialState {
  std::mutex mutex;
};

}  // namespace buildloft::app
