#pragma once
// What a turn runner is given: the store, the service addresses, the time
// limits, the clock its saves are throttled on, and the flag that the exit
// raises to cancel every request at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "assistant/assets.hpp"
#include "assistant/records.hpp"
#include "assistant/store.hpp"
#include "core/error.hpp"

namespace buildloft::assistant {

struct TurnLimits {
  std::chrono::milliseconds stream = std::chrono::seconds(300);
  std::chrono::milliseconds provider = std::chrono::seconds(180);
  std::chrono::milliseconds login = std::chrono::seconds(30);
  std::chrono::milliseconds cancel = std::chrono::seconds(25);
  // A stream's progress is saved when more than this has passed since the last save.
  std::chrono::milliseconds save_interval = std::chrono::milliseconds(700);
};

struct TurnEnvironment {
  ConversationStore* store = nullptr;
  AssetHosts hosts = default_asset_hosts();
  TurnLimits limits;
  std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
  // Raised at exit: requests stop at once and the turn writes nothing more.
  const std::atomic<bool>* exiting = nullptr;

  bool has_exited() const { return exiting && exiting->load(); }
};

// The turn ended because the application exits: nothing more is written.
inline constexpr const char* kTurnAbandoned = "The application is exiting";

}  // namespace buildloft::assistant
