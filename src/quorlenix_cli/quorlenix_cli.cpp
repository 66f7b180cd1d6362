/*
 * Puts the tool's three groups of commands into one table, then hangs the end of process
 * supervision on that table's exit.
 */
#include "quorlenix_cli/quorlenix_cli.hpp"

#include "command/table.hpp"
#include "core/process/supervise.hpp"
#include "quorlenix_cli/cli_tool.hpp"
#include "quorlenix_cli/signin.hpp"
#include "quorlenix_cli/stabilize.hpp"

namespace buildloft::quorlenix_cli {

void register_quorlenix_cli(command::Table& t) {
  register_cli_tool_commands(t);
  register_cli_account_commands(t);
  register_stabilize_commands(t);
  t.at_exit(process::end_supervision);
}

}  // namespace buildloft::quorlenix_cli
