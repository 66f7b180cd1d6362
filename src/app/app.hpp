#pragma once
// What every command is handed: the shell, the program state, the context.
#include "app/app_state.hpp"
#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "core/vault.hpp"
#include "platform/shell.hpp"

namespace buildloft::app {

struct App {
  platform::Shell& shell;
  AppState& state;
  NativeSocialState& social;
  const AppContext& context;
  Dispatcher& dispatcher;
  SecretVault& vault;  // secrets of the service io.quorlenix.buildloft.byok
};

}  // namespace buildloft::app
