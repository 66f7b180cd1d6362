#pragma once
// The saved workspaces: workspaces.json, the module's store, the commands
// workspace_list, workspace_save and workspace_delete, and the start-up step
// that loads the file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "workspace/records.hpp"
#include "workspace/workspace_store.hpp"

namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::workspace {

inline constexpr std::string_view kWorkspaceNotFound = "Workspace not found: ";

// <app config folder>/workspaces.json (beside settings.json), or
// "workspaces.json" in the current folder when that folder is unknown.
std::filesystem::path workspaces_file_path();

// Reads workspaces.json into the store once; later calls do nothing. A
// missing, unreadable or refused file leaves the list as it is; an unreadable
// or refused one is kept aside at once when it is a regular file (else by the
// next write) and noted in `load_refusal`. Never fails.
void load_workspaces(WorkspaceStore& store);

// A copy of the list, in order.
std::vector<WorkspaceDefinition> list_workspaces(WorkspaceStore& store);
// The first workspace whose id equals `id` byte for byte.
std::optional<WorkspaceDefinition> find_workspace(WorkspaceStore& store, std::string_view id);

// Normalises, gives an empty (or blank) id a new UUID, stamps `updated_at`,
// then replaces the first entry with the same id or appends. The stored record.
WorkspaceDefinition upsert_workspace(WorkspaceStore& store, WorkspaceDefinition workspace);
// Removes every entry with this id; "Workspace not found: " + id when none.
Status delete_workspace(WorkspaceStore& store, const std::string& id);
// Rewrites workspaces.json from the whole list, atomically (0600 when new).
Status persist_workspaces(WorkspaceStore& store);

// workspace_list, workspace_save, workspace_delete: synchronous (the command
// lane); a save or delete whose write fails leaves the list as the file has
// it. At start-up the file is loaded and "workspaces loaded" logged.
void register_workspace_commands(command::Table& t, WorkspaceStore& store);

}  // namespace buildloft::workspace
