#pragma once
// Folder browsing, project roots, workspace file access, code plan
// transactions and the package start command.
#include <functional>

namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::fs_util {

struct RecoveredPlanRun;

struct FsUtilSetup {
  // Mends the run record of a code plan rolled back at start.
  std::function<void(const RecoveredPlanRun&)> mend_plan_run;
};

// list_directory, path_exists, is_valid_project_root, home_directory,
// read_workspace_file, write_workspace_file, delete_workspace_file,
// code_plan_begin, code_plan_read, code_plan_write, code_plan_rollback,
// code_plan_commit, package_start_command: all synchronous (the command
// lane). At start, code plans a crashed run left half applied are rolled back.
void register_fs_util_commands(command::Table& t, FsUtilSetup setup = {});

}  // namespace buildloft::fs_util
