/*
 * Forwards workspace loading and terminal shutdown to their modules, and answers for social
 * publishing with a fixed idle record.
 */
#include "app/services.hpp"

#include "pty/pty.hpp"
#include "workspace/workspace.hpp"

namespace buildloft::app {

void load_workspaces(App& app) { workspace::load_workspaces(app.state); }

void kill_all_pty_sessions(AppState& state) { pty::kill_all_pty_sessions(state); }

Result<json> social_worker_summary(App& app) {
  // With enabled false and active null, keep_running_on_close gives false for this record; only
  // running reflects live state.
  return json{{"supported", true},
              {"paired", false},
              {"enabled", false},
              {"running", app.shell.has_window("social-console")},
              {"accounts", json::array()},
              {"history", json::array()},
              {"active", nullptr},
              {"worker", nullptr}};
}

Status recover_social_worker(App&) { return {}; }

}  // namespace buildloft::app
