#include "app/diagnostics.hpp"
#include "app/settings.hpp"
#include "app/shell.hpp"
#include "app/text_model.hpp"
#include "fs_util/fs_util.hpp"
#include "pty/pty.hpp"
#include "quorlenix_cli/cli_tool.hpp"
#include "quorlenix_cli/signin.hpp"
#include "workspace/workspace.hpp"

namespace buildloft::app {

void register_commands(Dispatcher& d) {
  register_shell_commands(d);
  register_builtins(d);
  register_settings_commands(d);
  register_diagnostics_command(d);
  register_text_model_commands(d);
  workspace::register_workspace_commands(d);
  fs_util::register_fs_util_commands(d);
  pty::register_pty_commands(d);
  quorlenix_cli::register_cli_tool_commands(d);
  quorlenix_cli::register_cli_account_commands(d);
}

}  // namespace buildloft::app
