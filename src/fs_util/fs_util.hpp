#pragma once
// Folder browsing, project roots, workspace file access and the package start command.
namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::fs_util {

// list_directory, path_exists, is_valid_project_root, home_directory,
// read_workspace_file, write_workspace_file, delete_workspace_file,
// package_start_command: all synchronous (the command lane).
void register_fs_util_commands(command::Table& t);

}  // namespace buildloft::fs_util
