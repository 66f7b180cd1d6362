/*
 * Adds, lists, finds and removes provider connections, each split between the stored profile list
 * and the vault. Listing, connecting and disconnecting hold the settings lock from the first read
 * to the last write, so two changes cannot overwrite each other's list. find_media_connection
 * takes no lock itself; submit_media_job calls it with that lock already held.
 */
#include "media_byok/connections.hpp"

#include <algorithm>
#include <mutex>

#include "core/url.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "media_byok/services.hpp"
#include "media_byok/storage.hpp"

namespace buildloft::media_byok {

Result<std::vector<Profile>> list_media_profiles(MediaState& state) {
  std::lock_guard held(state.settings_lock);
  auto dir = media_settings_dir(state.config_dir());
  if (!dir) return fail(std::move(dir.error()));
  return read_media_connections(*dir);
}

// For fal, Replicate and OpenRouter the given address is ignored in favour of the configured root;
// just the OpenAI-compatible adapter uses it.
Result<std::string> connection_base_url(std::string_view provider, std::string_view given) {
  if (provider == kFal) return std::string(services::kFalRoot);
  if (provider == kReplicate) return std::string(services::kReplicateRoot);
  if (provider == kOpenRouter) return std::string(services::kOpenRouterRoot);
  if (provider != kOpenAiCompatible) return fail(std::string(kUnsupportedAdapter));
  std::string base(trim_white_space(given));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<Profile> connect_media_provider(MediaState& state, SecretVault& vault, std::string_view label,
                                       std::string_view provider, std::string_view base_url,
                                       std::string_view api_key) {
  std::lock_guard held(state.settings_lock);
  auto base = connection_base_url(provider, base_url);
  if (!base) return fail(std::move(base.error()));
  if (auto parsed = parse_https_base_url(*base); !parsed) return fail(std::move(parsed.error()));
  const bool key_has_line_break = api_key.find_first_of("\n\r") != std::string_view::npos;
  // Lengths are measured in bytes before trimming: a 99-byte label with two spaces around it
  // counts as 101 and is refused. A line break is refused even at the end of a key, where trimming
  // would have removed it.
  if (trim_white_space(label).empty() || label.size() > kMaxLabelBytes || trim_white_space(api_key).empty() ||
      api_key.size() > kMaxKeyBytes || key_has_line_break)
    return fail(std::string(kEnterConnection));
  auto dir = media_settings_dir(state.config_dir());
  if (!dir) return fail(std::move(dir.error()));
  auto profiles = read_media_connections(*dir);
  if (!profiles) return fail(std::move(profiles.error()));
  if (profiles->size() >= kMaxConnections) return fail(std::string(kTooManyConnections));

  Profile profile{random_uuid_hyphenated(), std::string(trim_white_space(label)), std::string(provider), *base};
  // The key goes in before the profile is listed, so a listed connection has had its key stored.
  // If writing the list then fails, the key is taken out again and the caller gets the error of
  // the list, not of that cleanup.
  if (auto stored = write_vault_secret(vault, profile.id, trim_white_space(api_key)); !stored)
    return fail(std::move(stored.error()));
  profiles->push_back(profile);
  if (auto written = write_media_connections(media_connections_path(*dir), *profiles); !written) {
    (void)write_vault_secret(vault, profile.id, std::nullopt);
    return fail(std::move(written.error()));
  }
  return profile;
}

Status disconnect_media_provider(MediaState& state, SecretVault& vault, std::string_view id) {
  std::lock_guard held(state.settings_lock);
  if (auto valid = validate_media_id(id); !valid) return valid;
  auto dir = media_settings_dir(state.config_dir());
  if (!dir) return fail(std::move(dir.error()));
  auto profiles = read_media_connections(*dir);
  if (!profiles) return fail(std::move(profiles.error()));
  // When the vault refuses, the profile stays listed and the disconnect can be repeated. When the
  // list write below fails instead, the connection remains without a key and a submission asks to
  // reconnect it.
  if (auto removed = write_vault_secret(vault, id, std::nullopt); !removed) return removed;
  // An id that matches no profile erases nothing, and the list is written back as it was.
  std::erase_if(*profiles, [&](const Profile& p) { return p.id == id; });
  return write_media_connections(media_connections_path(*dir), *profiles);
}

Result<Profile> find_media_connection(const std::filesystem::path& settings_dir, std::string_view id) {
  if (auto valid = validate_media_id(id); !valid) return fail(std::move(valid.error()));
  auto profiles = read_media_connections(settings_dir);
  if (!profiles) return fail(std::move(profiles.error()));
  for (auto& p : *profiles)
    if (p.id == id) return std::move(p);
  return fail(std::string(kConnectionRemoved));
}

}  // namespace buildloft::media_byok
