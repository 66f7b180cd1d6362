#pragma once
// The workspace module's state: the saved workspaces as loaded and changed.
#include <mutex>
#include <optional>
#include <vector>

#include "core/refused_file.hpp"
#include "workspace/records.hpp"

namespace buildloft::workspace {

struct WorkspaceStore {
  // Guards every member below.
  std::mutex mutex;
  // In file order; new workspaces go to the end.
  std::vector<WorkspaceDefinition> workspaces;
  // Set by the first load, whatever it found.
  bool loaded = false;
  // workspaces.json existed at load but was unreadable or refused and is
  // still in place: the next write keeps it aside first.
  bool refused_at_load = false;
  // What the load could not use, told to the page.
  std::optional<LoadRefusal> load_refusal;
};

}  // namespace buildloft::workspace
