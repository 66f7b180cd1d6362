#pragma once
// The state each module owns, made once by the shell and handed to the
// module when it registers.
#include <memory>

#include "assistant/assistant.hpp"
#include "ecosystem/activity_sources.hpp"
#include "native_social/native_social.hpp"
#include "pty/session_table.hpp"
#include "workspace/workspace_store.hpp"

namespace buildloft::app {

struct Modules {
  workspace::WorkspaceStore workspaces;
  // Shared: each session's exit watcher keeps the table alive.
  std::shared_ptr<pty::PtySessionTable> pty_sessions = std::make_shared<pty::PtySessionTable>();
  // Made when it registers; its turns and the activity view share it.
  std::shared_ptr<assistant::Assistant> assistant;
  // What the activity and readiness views read from other modules.
  ecosystem::ActivitySources activity_sources;
  // Made when it registers; the close policy and set-up read it.
  std::shared_ptr<native_social::NativeSocial> social;
};

}  // namespace buildloft::app
