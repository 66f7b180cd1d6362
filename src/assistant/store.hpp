#pragma once
// The conversation store: one file per conversation in the folder
// "assistant" of the application data folder, the lock that serialises every
// read-modify-write of those files, the table of running turns, and the
// ownership of conversations by the accounts connected now.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime_root.hpp"
#include "core/vault.hpp"

namespace buildloft::assistant {

inline constexpr std::uint64_t kConversationMaxBytes = 4'194'304;
inline constexpr const char* kAccountEntry = "helmsman-assistant";

inline constexpr const char* kApplicationStorageUnavailable = "Application storage unavailable";
inline constexpr const char* kCouldNotCreateStorage = "Could not create conversation storage";
inline constexpr const char* kInvalidConversationId = "Invalid conversation ID";
inline constexpr const char* kConversationNotFound = "Conversation not found";
inline constexpr const char* kConversationTooLarge = "Conversation exceeds the supported size.";
inline constexpr const char* kCouldNotReadConversation = "Could not read conversation";
inline constexpr const char* kConversationNeedsRecovery =
    "Conversation needs recovery; its file has been preserved.";
inline constexpr const char* kCouldNotEncodeConversation = "Could not encode conversation";
inline constexpr const char* kConversationFull = "Conversation is full. Start a new conversation.";
inline constexpr const char* kCouldNotListConversations = "Could not list conversations";
inline constexpr const char* kResponseRecordMissing = "Response record missing";
inline constexpr const char* kReconnectHelmsman = "Reconnect your Helmsman account.";
inline constexpr const char* kConnectHelmsmanFirst = "Connect your Helmsman account first.";
inline constexpr const char* kUnknownRoute = "Unknown Assistant route.";
inline constexpr const char* kInterruptedProgress =
    "The previous session ended. Check Helmsman or provider results before sending again. This task was not "
    "replayed.";

inline constexpr const char* kChangedEvent = "assistant-changed";
inline constexpr const char* kStorageErrorEvent = "assistant-storage-error";

class ConversationStore;

// Proof that the caller holds the store lock: only the store makes one, and
// the lock is released when it goes.
class StoreLock {
 public:
  StoreLock(StoreLock&&) = default;
  StoreLock& operator=(StoreLock&&) = delete;

 private:
  friend class ConversationStore;
  explicit StoreLock(std::mutex& m) : lock_(m) {}
  std::unique_lock<std::mutex> lock_;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Conversation id -> the stop flag of the turn running for it; at most one
// entry, since a send is refused while one exists. Each call takes the
// table's own lock for that one operation.
class RunningTurns {
 public:
  bool any() const;
  bool contains(std::string_view id) const;
  StopFlag flag(std::string_view id) const;  // null when none runs
  // Only under the store lock, so that the check for a running turn and the
  // insertion cannot interleave with another send.
  void insert(const StoreLock&, std::string id, StopFlag flag);
  // The end of a turn, without the store lock.
  void remove(std::string_view id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, StopFlag, std::less<>> turns_;
};

struct StoreEnvironment {
  SecretVault* vault = nullptr;
  // Sends an event to window main; never waits, failures ignored.
  std::function<void(std::string_view event, const json& payload)> emit;
  // The application data folder; nothing when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  std::function<std::chrono::system_clock::time_point()> wall_clock = std::chrono::system_clock::now;
  // Writes one line to the application's log.
  std::function<void(std::string_view line)> log = append_log_line;
};


class ConversationStore {
 public:
  explicit ConversationStore(StoreEnvironment env);

  [[nodiscard]] StoreLock lock();
  RunningTurns& running_turns() { return turns_; }
  SecretVault& vault() const { return *env_.vault; }

  std::uint64_t unix_millis_now() const { return unix_millis(env_.wall_clock()); }

  // The folder, created if missing.
  Result<std::filesystem::path> conversation_dir(const StoreLock&) const;
  // <folder>/<id>.json for an id in one of the UUID text forms, exactly as given.
  Result<std::filesystem::path> conversation_path(const StoreLock&, std::string_view id) const;
  Result<Conversation> read_conversation(const StoreLock&, std::string_view id) const;
  Status write_conversation(const StoreLock&, const Conversation& conversation) const;

  // The conversations of the connected accounts, newest first; answers
  // without a running turn show as interrupted. A file that cannot be read
  // as a conversation is left as it is, logged the first time it is met, and
  // its name added to `unreadable`. Takes the lock.
  Result<std::vector<Conversation>> list_conversations(std::vector<std::string>* unreadable = nullptr);
  // Replaces one stored message by the turn's copy and stamps the
  // conversation. Takes the lock.
  Status save_assistant_message(std::string_view conversation_id, const Message& message);

  void emit_assistant_changed(std::string_view conversation_id) const;
  void emit_storage_error(std::string_view text) const;

  Result<std::optional<Account>> load_helmsman_account() const;
  Result<std::string> route_owner(std::string_view route) const;
  bool owner_is_connected(const Conversation& conversation) const;

 private:
  StoreEnvironment env_;
  std::mutex mutex_;  // conversation_store_lock
  RunningTurns turns_;
  std::set<std::string, std::less<>> logged_unreadable_;  // under mutex_
};

// A listing's copy: every "running" or "stopping" message becomes
// "interrupted" with the recovery text.
void mark_interrupted(Conversation& conversation);

}  // namespace buildloft::assistant
