#pragma once
// What the shell's own code is handed: the desktop, the shell's state, the
// modules' state, the fixed context, the command table and the vault.
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "command/table.hpp"
#include "core/vault.hpp"
#include "platform/shell.hpp"

namespace buildloft::app {

// Each module's state (app/modules.hpp).
struct Modules;

struct App {
  platform::Shell& shell;
  AppState& state;
  Modules& modules;
  const AppContext& context;
  command::Table& table;
  SecretVault& vault;  // secrets of the service io.quorlenix.buildloft.byok
};

}  // namespace buildloft::app
