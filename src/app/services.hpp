#pragma once
// Services of the modules the shell calls at start-up, on close and at exit.
#include "app/app.hpp"
#include "app/settings.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::app {

void load_workspaces(App& app);
void kill_all_pty_sessions(AppState& state);
// The social publishing summary; nothing is enabled or active until the console exists.
Result<json> social_worker_summary(App& app);
Status recover_social_worker(App& app);

}  // namespace buildloft::app
