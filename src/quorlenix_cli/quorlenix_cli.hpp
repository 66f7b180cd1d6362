#pragma once
// The maker's command-line tool: discovery, the packaged tool, community
// repositories, sign-in and sign-out, the tool's credentials and the
// authenticated proxy, project validation, and the exit step that ends every
// supervised child.
// Commands: detect_quorlenix_cli, get_bundled_cli_status, install_bundled_cli,
// run_quorlenix_update, run_community_repo_command, quorlenix_login,
// launch_quorlenix_login, quorlenix_logout, quorlenix_auth_status,
// quorlenix_auth_token, quorlenix_http_proxy, run_workspace_stabilize_cmd,
// run_workspace_stabilize_sandbox_cmd.
namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::quorlenix_cli {

void register_quorlenix_cli(command::Table& t);

}  // namespace buildloft::quorlenix_cli
