/*
 * Keeps the device state as one JSON value on disk and holds its pairing token in the vault
 * instead. Each storage action takes the state lock and loads the file through read_and_convert,
 * which moves a token still in the file to the vault; it then returns the value, or changes it in
 * memory and replaces the whole file. read_social_state and write_social_state take no lock, so a
 * read followed by a write is one step only while the caller holds it.
 */
#include "native_social/device_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/atomic_file.hpp"
#include "core/fd.hpp"
#include "core/folders.hpp"
#include "core/stored_file.hpp"

namespace buildloft::native_social {

namespace fs = std::filesystem;

namespace {

bool is_state_key(std::string_view key) {
  return std::find(kDeviceStateKeys.begin(), kDeviceStateKeys.end(), key) != kDeviceStateKeys.end();
}

// The token a `pairing` value carries, when it is an object holding a text one.
const json* pairing_token(const json& pairing) {
  if (!pairing.is_object()) return nullptr;
  auto it = pairing.find("token");
  return it != pairing.end() && it->is_string() ? &*it : nullptr;
}

// Moves a token that an earlier version kept in the file into the vault and
// rewrites the file without it.
Status convert_old_token(json& stored, SecretVault& vault) {
  if (!stored.is_object()) return {};
  auto pairing = stored.find("pairing");
  if (pairing == stored.end()) return {};
  const json* token = pairing_token(*pairing);
  if (!token) return {};
  // The vault comes first: if the file write below fails, the token is still in the file and the
  // next read repeats the move.
  if (auto r = write_vault_secret(vault, kPairingEntry, token->get_ref<const std::string&>()); !r) return r;
  json converted = stored;
  converted["pairing"].erase("token");
  if (auto r = write_social_state(converted); !r) return r;
  stored = std::move(converted);
  return {};
}

Result<json> read_and_convert(SecretVault& vault) {
  auto stored = read_social_state();
  if (!stored) return stored;
  if (auto r = convert_old_token(*stored, vault); !r) return fail(r.error());
  return stored;
}

}  // namespace

Result<fs::path> social_state_path() {
  auto data = folders::app_data_dir();
  if (!data) return fail("Could not resolve the application data folder");
  const fs::path folder = *data / "social-automation";
  if (auto r = make_private_folders(folder); !r) return fail(r.error());
  return folder / "device-state.json";
}

Result<json> read_social_state() {
  auto path = social_state_path();
  if (!path) return fail(path.error());
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return json::object();
  auto file = open_stored_file(*path);
  if (!file) return fail(os_error_text(file.error()));
  // Refused by its size before its text is read; exactly 4194304 bytes still pass, one more does
  // not.
  if (static_cast<std::uint64_t>(file->info.st_size) > kDeviceStateLimit) return fail(std::string(kStateTooLarge));
  auto text = read_stored_file(*file, kDeviceStateLimit);
  if (!text) return fail(os_error_text(text.error()));
  if (text->size() > kDeviceStateLimit) return fail(std::string(kStateTooLarge));
  auto parsed = parse_json(*text);
  // Broken JSON is an error, not an empty object, so storage_set and storage_remove stop before
  // they overwrite what is there.
  if (!parsed) return fail(std::string(kStateNeedsRecovery));
  return parsed;
}

Status write_social_state(const json& value) {
  auto path = social_state_path();
  if (!path) return fail(path.error());
  std::string text;
  try {
    // dump() throws on text that is not valid UTF-8; caught here, it becomes an ordinary failure
    // with the old file untouched.
    text = value.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (text.size() > kDeviceStateLimit) return fail("Publication history exceeded the local state limit.");
  fs::path pending = *path;
  // device-state.json becomes device-state.pending in the same folder, so the rename stays within
  // one folder and swaps the file in one step.
  pending.replace_extension("pending");
  UniqueFd fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(last_os_error());
  // The mode given to open() counts only for a new file, so one left by an interrupted write is
  // set to 0600 here.
  if (::fchmod(fd.get(), 0600) != 0) return fail(last_os_error());
  if (auto r = write_all(fd.get(), text); !r) return r;
  // Flushed before the rename, or a crash could leave the final name on a file whose contents
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  if (auto r = fd.close(); !r) return r;
  if (::rename(pending.c_str(), path->c_str()) != 0) return fail(last_os_error());
  return sync_folder(path->parent_path().string());
}

Result<json> storage_get(NativeSocialState& state, SecretVault& vault) {
  auto guard = state.state_lock.lock();
  if (!guard) return fail(guard.error());
  return read_and_convert(vault);
}

Result<json> storage_set(NativeSocialState& state, SecretVault& vault, const json& data) {
  auto guard = state.state_lock.lock();
  if (!guard) return fail(guard.error());
  auto stored = read_and_convert(vault);
  if (!stored) return stored;
  if (!stored->is_object()) return fail("Invalid device state.");
  if (!data.is_object()) return fail("Invalid state update.");
  // Every key is checked before anything changes, in the vault or the file.
  for (const auto& [key, value] : data.items())
    if (!is_state_key(key)) return fail("Unsupported state key.");
  // Merges at the top level only: each given key replaces its whole old value, and keys not given
  // stay.
  json next = std::move(*stored);
  for (const auto& [key, value] : data.items()) next[key] = value;
  // For {"token":"abc","x":1} the vault gets abc and the file keeps {"x":1}. A pairing without a
  // text token leaves the vault entry as it was.
  if (auto p = data.find("pairing"); p != data.end()) {
    if (const json* token = pairing_token(*p)) {
      if (auto r = write_vault_secret(vault, kPairingEntry, token->get_ref<const std::string&>()); !r)
        return fail(r.error());
      next["pairing"].erase("token");
    }
  }
  if (auto r = write_social_state(next); !r) return fail(r.error());
  return json(nullptr);
}

Result<json> storage_remove(NativeSocialState& state, SecretVault& vault, const json& data) {
  auto guard = state.state_lock.lock();
  if (!guard) return fail(guard.error());
  auto stored = read_and_convert(vault);
  if (!stored) return stored;
  if (!stored->is_object()) return fail("Invalid device state.");
  if (!data.is_array()) return fail("Invalid state selection.");
  bool pairing = false;
  for (const json& key : data) {
    if (!key.is_string()) return fail("Invalid state key.");
    if (!is_state_key(key.get_ref<const std::string&>())) return fail("Unsupported state key.");
    pairing = pairing || key == "pairing";
  }
  if (pairing)
    if (auto r = write_vault_secret(vault, kPairingEntry, std::nullopt); !r) return fail(r.error());
  // Erasing a key that is absent, or named twice, does nothing, so neither case needs a check.
  for (const json& key : data) stored->erase(key.get_ref<const std::string&>());
  if (auto r = write_social_state(*stored); !r) return fail(r.error());
  return json(nullptr);
}

Result<std::optional<std::string>> read_pairing_token(NativeSocialState& state, SecretVault& vault) {
  auto guard = state.state_lock.lock();
  if (!guard) return fail(guard.error());
  // Run for its side effect: an old token must be in the vault before the vault is read.
  if (auto stored = read_and_convert(vault); !stored) return fail(stored.error());
  auto token = read_vault_secret(vault, kPairingEntry);
  if (!token) return fail(token.error());
  // A token that would break the header line counts as none.
  if (*token && token->value().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return std::optional<std::string>();
  return token;
}

}  // namespace buildloft::native_social
