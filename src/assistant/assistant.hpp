#pragma once
// The assistant: conversations with Helmsman or the user's own text
// provider, one file each, one running turn in the whole application.
// Commands: assistant_status, assistant_login (blocking pool),
// assistant_disconnect, assistant_list, assistant_create, assistant_send,
// assistant_stop (blocking pool), assistant_open_asset.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "assistant/store.hpp"
#include "assistant/turn.hpp"
#include "core/json.hpp"

namespace buildloft::command {
class Table;
}  // namespace buildloft::command
namespace buildloft::workspace {
class WorkspaceStore;
}  // namespace buildloft::workspace

namespace buildloft::assistant {

struct AssistantSetup {
  workspace::WorkspaceStore* workspaces = nullptr;
  AssetHosts hosts = default_asset_hosts();
  TurnLimits limits;
  std::function<std::optional<std::filesystem::path>()> data_dir;  // default: the application data folder
  std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
  std::function<std::chrono::system_clock::time_point()> wall_clock = std::chrono::system_clock::now;
  // Tests: runs between the final save of a turn and its unregistering.
  std::function<void()> after_final_save;
};

// The module's state: the store (its lock and the running turns), the exit
// flag that cancels every request, and what the turns are run with.
struct Assistant {
  explicit Assistant(StoreEnvironment store_env) : store(std::move(store_env)) {}
  ConversationStore store;
  std::atomic<bool> exiting = false;
  TurnEnvironment env;
  workspace::WorkspaceStore* workspaces = nullptr;
  std::function<void()> after_final_save;
  // Starts a job on the blocking pool; false when none could be started.
  std::function<bool(std::function<void()>)> submit;
};

std::shared_ptr<Assistant> register_assistant(command::Table& t, AssistantSetup setup);

// One line per conversation for the activity view; never fails. Takes the
// store lock, so it must not be called under it.
json assistant_history(Assistant& assistant);

}  // namespace buildloft::assistant
