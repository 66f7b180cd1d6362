#pragma once
// The ecosystem views: the local run history, the activity and readiness
// views, the windows of the maker's services, and quit.
// Commands: record_local_run, ecosystem_activity, ecosystem_readiness,
// ecosystem_open, ecosystem_quit.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ecosystem/activity_sources.hpp"
#include "ecosystem/run_history.hpp"

namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::platform {
class Shell;
}  // namespace buildloft::platform

namespace buildloft::ecosystem {

// The two settings the readiness view reads.
struct AgentSettings {
  std::optional<std::string> v4_runtime_path;
  std::optional<std::string> v4_python_path;
};

struct EcosystemSetup {
  ActivitySources& sources;
  // A copy of the current settings.
  std::function<AgentSettings()> agent_settings;
  // Ends the program as the tray's Quit does (GUI thread); none: at once.
  std::function<void()> quit;
};

void register_ecosystem(command::Table& t, EcosystemSetup setup);

// The ActivityReport.
Result<ordered_json> ecosystem_activity(const ActivitySources& sources);
// The runs as the view shows them: sessions emptied, running receipts of
// other sessions interrupted.
ordered_json activity_view_runs(const std::vector<LocalRun>& runs);

// The ReadinessReport.
Result<json> ecosystem_readiness(const ActivitySources& sources, const AgentSettings& settings);
// The executable `name`: a name holding "/" is a path (relative to the
// current folder), a bare name is looked for on PATH. The default interpreter
// name "python" falls back to "python3".
std::optional<std::string> find_interpreter(std::string_view name);

// The address of a destination key; nothing for an unknown key.
std::optional<std::string> ecosystem_destination(std::string_view product);
Status ecosystem_open(platform::Shell& shell, std::string_view product);

}  // namespace buildloft::ecosystem
