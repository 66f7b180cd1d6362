#pragma once
// The command-line tool's stored sign-in: its credential files (read only),
// the chosen credentials, the bare token and the account status.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace buildloft::quorlenix_cli {

inline constexpr std::chrono::seconds kAuthCheckTimeLimit{8};
// Most bytes of the subscription answer read; a longer body counts as empty.
inline constexpr std::uint64_t kAuthCheckBodyCap = 1'048'576;

// The tool's credential files, in the order they are considered: ~/.quorlenix
// (config, auth, session), then the user's configuration folder ($XDG_CONFIG_HOME,
// else ~/.config) for quorlenix-cli and quorlenix-cli-nodejs, listed twice as
// the tool's two generations of folders. Rows of an unknown folder are left out.
std::vector<std::filesystem::path> cli_credential_files();

struct CliCredentialFile {
  json value;  // the content, or its "data" object
  std::chrono::system_clock::time_point modified;
  std::size_t index = 0;  // position in cli_credential_files()
};

// The first key whose value is a string (an empty one too ends the search).
std::optional<std::string> first_string_field(const json& value, std::span<const std::string_view> keys);
// The same inside the member "user".
std::optional<std::string> nested_user_field(const json& value, std::span<const std::string_view> keys);
// The token field, trimmed; none when empty or when it holds CR, LF or NUL.
std::optional<std::string> auth_token_of(const json& value);
bool has_auth_token(const json& value);
// Trimmed, trailing "/" removed; the default when nothing is left.
std::string normalize_base_url(std::string_view text, std::string_view fallback);

// The usable files, skipping missing, unreadable, invalid and retired ones.
std::vector<CliCredentialFile> read_cli_credential_files();
// The chosen credentials: a file with a token, or a home file, beats the
// others; then the newest, a token, the lower index.
std::optional<json> read_cli_credentials();
std::optional<std::string> quorlenix_auth_token();

struct QuorlenixAuthStatus {
  bool cli_installed = false;
  bool has_token = false;
  bool authenticated = false;
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  std::optional<std::string> plan;
  bool is_admin = false;
  bool is_master_admin = false;
  std::string api_url;
  std::string models_api_url;
  std::string message;

  ordered_json to_json() const;
};

// With `verify`, the coding service confirms the token (8 s at most).
QuorlenixAuthStatus quorlenix_auth_status(bool verify, const std::optional<std::string>& cli_path);
// The answer when the status work itself failed.
QuorlenixAuthStatus failed_auth_status(std::string_view cause);

}  // namespace buildloft::quorlenix_cli
