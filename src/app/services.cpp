#include "app/services.hpp"

namespace buildloft::app {

void load_workspaces(App& app) {
  std::lock_guard lock(app.state.workspaces_mutex);
  app.state.workspaces.loaded = true;
}

void load_settings(App&) {}

void kill_all_pty_sessions(AppState& state) { std::lock_guard lock(state.pty_sessions->mutex); }

Result<json> social_worker_summary(App& app) {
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
