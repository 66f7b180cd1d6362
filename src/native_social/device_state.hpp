#pragma once
// The device state: what the console's worker keeps across restarts, one JSON
// file under the application's data folder. The pairing token lives in the
// vault, never in the file.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"
#include "native_social/state.hpp"

namespace buildloft::native_social {

inline constexpr std::array<std::string_view, 8> kDeviceStateKeys = {
    "pairing",          "bindings",       "inbox",           "publicationHistory",
    "activePublication", "lastDiagnostic", "scheduleEnabled", "workerStatus"};
inline constexpr std::size_t kDeviceStateLimit = 4'194'304;
inline constexpr std::string_view kPairingEntry = "social-pairing";

inline constexpr std::string_view kStateTooLarge = "Local publication state is too large. Review it before continuing.";
inline constexpr std::string_view kStateNeedsRecovery =
    "Local publication state needs recovery; automatic publishing is paused.";

// <data>/io.quorlenix.buildloft/social-automation/device-state.json; the
// folder is made (0700) on every call.
Result<std::filesystem::path> social_state_path();
// The stored value; an empty object when there is no file.
Result<json> read_social_state();
// Replaces the file: device-state.pending truncated, written, flushed, moved
// over the file, and the folder flushed.
Status write_social_state(const json& value);

// The three storage actions, each under the state lock.
Result<json> storage_get(NativeSocialState& state, SecretVault& vault);
Result<json> storage_set(NativeSocialState& state, SecretVault& vault, const json& data);
Result<json> storage_remove(NativeSocialState& state, SecretVault& vault, const json& data);

// The pairing token under the state lock (an old token in the file moves to
// the vault first); nothing when unpaired or when the token could not be sent
// in a header.
Result<std::optional<std::string>> read_pairing_token(NativeSocialState& state, SecretVault& vault);

}  // namespace buildloft::native_social
