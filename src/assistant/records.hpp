#pragma once
// The assistant's records: a conversation (one file each), its messages and
// their result links, and the signed-in Helmsman account (kept in the vault).
// Keys are written in declared order; text values are not checked against
// their known values when read, so an unknown status is kept as it is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace buildloft::assistant {

inline constexpr const char* kRouteHelmsman = "helmsman";
inline constexpr const char* kRouteByok = "byok";
inline constexpr const char* kOwnerByok = "byok-local";
inline constexpr const char* kOwnerHelmsmanPrefix = "helmsman:";

inline constexpr const char* kRoleUser = "user";
inline constexpr const char* kRoleAssistant = "assistant";

inline constexpr const char* kStatusComplete = "complete";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStopping = "stopping";
inline constexpr const char* kStatusStopped = "stopped";
inline constexpr const char* kStatusInterrupted = "interrupted";  // in listings only
inline constexpr const char* kStatusNeedsAttention = "needs_attention";

struct Asset {
  std::string kind;  // "image", "video", "audio" or "document"
  std::string url;

  bool operator==(const Asset&) const = default;
  static const record::Schema<Asset>& schema();
};

struct Message {
  std::string id;
  std::string request_id;
  std::string role;
  std::string content;
  std::string status;
  std::string progress;
  std::vector<Asset> assets;

  bool operator==(const Message&) const = default;
  static const record::Schema<Message>& schema();
};

struct Conversation {
  std::string id;
  std::string title;
  std::string route;
  std::optional<std::string> workspace_id;
  std::string workspace_name;
  std::vector<Message> messages;
  std::uint64_t updated_at = 0;
  std::string owner;

  bool operator==(const Conversation&) const = default;
  static const record::Schema<Conversation>& schema();
};

// Snake-case keys, unlike the other records.
struct Account {
  std::string token;
  std::string user_id;
  std::string email;

  static const record::Schema<Account>& schema();
};

// The writer's limits, in Unicode scalar values: a title is the first 70 of
// the first message, a progress text at most 500. The reader holds stored
// conversations to them too.
inline constexpr std::size_t kTitleMaxChars = 70;
inline constexpr std::size_t kProgressMaxChars = 500;

// The first `n` Unicode scalar values of valid UTF-8.
std::string first_characters(std::string_view text, std::size_t n);

// Compact JSON in declared key order; nothing when a text is not valid UTF-8.
std::optional<std::string> encode_compact(const ordered_json& value);

// "helmsman:" + the account's user id.
std::string helmsman_owner(const Account& account);

}  // namespace buildloft::assistant
