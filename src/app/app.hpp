#pragma once
// What the shell's own code is handed: the desktop, the shell's state, the
// modules' state, the fixed context, the command table and the vault.
#include <functional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/context.hpp"
#include "command/table.hpp"
#include "core/vault.hpp"
#include "platform/shell.hpp"

namespace buildloft::app {

// Each module's state (app/modules.hpp).
struct Modules;
struct TestServices;

struct App {
  platform::Shell& shell;
  AppState& state;
  Modules& modules;
  const AppContext& context;
  command::Table& table;
  SecretVault& vault;  // secrets of the service io.quorlenix.buildloft.byok
  // The store of the service io.quorlenix.buildloft.account; null: none can be addressed.
  SecretBackend* account_store = nullptr;
  // Lets go of the single-instance lock and socket ahead of an exit.
  std::function<void()> release_instance = {};
  // The start options a relaunched version is given again.
  std::vector<std::string> start_args = {};
  // The question before an exit shows (GUI thread only), and a quit was
  // asked for while it shows.
  bool exit_question_open = false;
  bool exit_question_quits = false;
#ifdef BUILDLOFT_TEST_HOOKS
  // Test builds: the services of --test-services; null when none were named.
  const TestServices* test_services = nullptr;
#endif
};

}  // namespace buildloft::app
