#pragma once
// The page commands of the command-line tool: discovery, the packaged tool and
// community repositories.
namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::quorlenix_cli {

// detect_quorlenix_cli, get_bundled_cli_status, install_bundled_cli,
// run_quorlenix_update, run_community_repo_command: all on the blocking pool.
void register_cli_tool_commands(command::Table& t);

}  // namespace buildloft::quorlenix_cli
