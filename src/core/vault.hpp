#pragma once
// The credential vault: secrets kept in the user's Secret Service, never in a file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace buildloft {

inline constexpr std::string_view kByokVaultService = "io.quorlenix.buildloft.byok";

inline constexpr std::string_view kVaultUnavailable = "Credential vault is unavailable";
inline constexpr std::string_view kVaultReadFailed = "Could not read the OS credential vault; unlock it and try again";
inline constexpr std::string_view kVaultUpdateFailed = "Could not update the OS credential vault";
// What reads and updates answer when no Secret Service answers at all.
inline constexpr std::string_view kVaultNotRunning =
    "No credential vault is running. Start a Secret Service such as GNOME Keyring (gnome-keyring) or KeePassXC, "
    "then try again.";

// How a backend's error begins when no Secret Service answers on the session
// bus (none is installed, or there is no session bus).
inline constexpr std::string_view kSecretServiceNotRunning = "the Secret Service is not running";
inline bool secret_service_not_running(std::string_view backend_error) {
  return backend_error.starts_with(kSecretServiceNotRunning);
}

// Limits every store keeps: entry names of at most 513 bytes, secrets of at
// most 1,280 UTF-16 code units.
inline constexpr std::size_t kVaultMaxEntryBytes = 513;
inline constexpr std::size_t kVaultMaxSecretUnits = 1280;

// UTF-16 code units of a UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view utf8);

// One store of secrets under one service name, addressed by entry name. Errors
// carry the store's own description of the cause (for logs, never for pages).
// An unreachable or locked store is an error, never an absent entry.
class SecretBackend {
 public:
  enum class Cleared { Removed, NotFound };

  virtual ~SecretBackend() = default;
  // The secret, or nothing when no entry of that name exists.
  virtual Result<std::optional<std::string>> lookup(std::string_view entry) = 0;
  // Creates the entry or replaces its secret.
  virtual Status store(std::string_view entry, std::string_view secret) = 0;
  virtual Result<Cleared> clear(std::string_view entry) = 0;
};

// The Secret Service over D-Bus (libsecret). Items carry the attributes
// "service" and "entry" and live in the default collection of the session
// bus's Secret Service. Nothing here ever prompts: a locked collection or item
// is reported as an error, and an entry found nowhere is absent only while
// the default collection is unlocked.
class LibsecretBackend : public SecretBackend {
 public:
  explicit LibsecretBackend(std::string service);

  Result<std::optional<std::string>> lookup(std::string_view entry) override;
  Status store(std::string_view entry, std::string_view secret) override;
  Result<Cleared> clear(std::string_view entry) override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

// The vault that commands use: one backend, with the limits and the error
// texts of the application applied whatever the backend is.
class SecretVault {
 public:
  explicit SecretVault(SecretBackend& backend) : backend_(backend) {}
  SecretBackend& backend() const { return backend_; }

 private:
  SecretBackend& backend_;
};

// The stored secret, nothing when absent, or one of the vault's texts
// (kVaultNotRunning for reads and updates when no Secret Service answers).
Result<std::optional<std::string>> read_vault_secret(SecretVault& vault, std::string_view entry);
// Stores `secret`, or deletes the entry when there is none; deleting a missing
// entry succeeds. A failure leaves the old secret (or its absence) in place.
Status write_vault_secret(SecretVault& vault, std::string_view entry, std::optional<std::string_view> secret);

}  // namespace buildloft
