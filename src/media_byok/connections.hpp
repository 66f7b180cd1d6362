#pragma once
// Media connections: one provider account each, its `Profile` in
// profiles.json and its key in the vault under the connection's id. The key
// never reaches a file, a log or an answer.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/vault.hpp"
#include "media_byok/records.hpp"
#include "media_byok/state.hpp"

namespace buildloft::media_byok {

inline constexpr std::string_view kUnsupportedAdapter = "Unsupported provider adapter";
inline constexpr std::string_view kEnterConnection = "Enter a connection name and valid API key";
inline constexpr std::string_view kTooManyConnections = "Remove an unused connection before adding another";
inline constexpr std::string_view kConnectionRemoved = "This media connection was removed";

inline constexpr std::size_t kMaxConnections = 50;
inline constexpr std::size_t kMaxLabelBytes = 100;
inline constexpr std::size_t kMaxKeyBytes = 8'192;

// media_profiles: the saved connections in stored order.
Result<std::vector<Profile>> list_media_profiles(MediaState& state);
// media_connect: the new `Profile`.
Result<Profile> connect_media_provider(MediaState& state, SecretVault& vault, std::string_view label,
                                       std::string_view provider, std::string_view base_url,
                                       std::string_view api_key);
// media_disconnect: the key first, then every `Profile` with that id.
Status disconnect_media_provider(MediaState& state, SecretVault& vault, std::string_view id);

// The base address a new connection of `provider` gets, unchecked.
Result<std::string> connection_base_url(std::string_view provider, std::string_view given);

// The connection of a canonical id in profiles.json.
Result<Profile> find_media_connection(const std::filesystem::path& settings_dir, std::string_view id);

}  // namespace buildloft::media_byok
