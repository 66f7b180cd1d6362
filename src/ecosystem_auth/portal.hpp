#pragma once
// The maker's account portal: its addresses, the portal session kept in the
// vault, and authenticated requests to its account endpoints.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"

namespace buildloft::ecosystem_auth {

inline constexpr std::string_view kPortalHost = "portal.quorlenix.io";
// No trailing "/": every portal address is this, "/" and one path.
inline constexpr std::string_view kPortalBase = "https://portal.quorlenix.io/api/browser-sso";
inline constexpr std::string_view kAccountVaultService = "io.quorlenix.buildloft.account";
inline constexpr std::string_view kPortalSessionEntry = "portal-session";
// A token is shorter than this.
inline constexpr std::size_t kTokenLimitBytes = 16'384;

inline constexpr std::chrono::seconds kPortalRequestLimit{20};
inline constexpr int kPortalMaxRedirects = 5;

inline constexpr std::string_view kAccountVaultUnavailable = "Account vault unavailable";
inline constexpr std::string_view kVaultLocked = "Unlock the account credential vault and retry.";
inline constexpr std::string_view kVaultSaveFailed = "Could not save the session in the account vault";
inline constexpr std::string_view kVaultDisconnectFailed = "Could not disconnect the account vault";
inline constexpr std::string_view kSessionExpired = "Your Portal session expired. Sign in again.";
inline constexpr std::string_view kPortalUnavailable = "Portal account service is unavailable. Try again.";
inline constexpr std::string_view kPortalInvalid = "Portal returned an invalid account response.";
inline constexpr std::string_view kIncompleteIdentity = "Portal returned an incomplete identity.";

// The process-wide sign-in counter: raised by each attempt and each
// disconnect; held across every store and delete of the session.
struct AttemptCounter {
  std::mutex mutex;
  std::uint64_t value = 0;
};

// The portal session's entry. A null backend is an entry that cannot be
// addressed.
class AccountVault {
 public:
  explicit AccountVault(SecretBackend* backend) : backend_(backend) {}

  // The token, none, or kAccountVaultUnavailable / kVaultLocked.
  Result<std::optional<std::string>> read_session();
  // kAccountVaultUnavailable / kVaultSaveFailed. Call under the attempt lock.
  Status store_session(std::string_view token);
  // Raises the counter, then deletes the entry, under the attempt lock;
  // a missing entry is success.
  Status clear(AttemptCounter& attempts);

 private:
  SecretBackend* backend_;
};

// GET <base>/<path> with the token: the JSON answer, or one of the portal's
// texts. Redirects to https addresses are followed, at most 5, without the
// Authorization header; 20 seconds across all hops.
Result<json> portal_account_request(std::string_view path, std::string_view token);

// The AccountSummary of an identity, or kIncompleteIdentity.
Result<json> account_summary(const json& identity);

}  // namespace buildloft::ecosystem_auth
