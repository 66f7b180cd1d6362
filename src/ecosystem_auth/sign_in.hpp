#pragma once
// The browser sign-in: an authorization-code grant with a proof key, run in a
// window of its own whose navigation filter catches the callback.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ecosystem_auth/portal.hpp"

namespace buildloft::platform {
class Shell;
}  // namespace buildloft::platform

namespace buildloft::ecosystem_auth {

inline constexpr std::string_view kClientId = "quorlenix-buildloft";
inline constexpr std::string_view kCallbackUrl = "quorlenix-buildloft://auth/callback";
inline constexpr std::string_view kSignInLabel = "ecosystem-sign-in";
inline constexpr std::string_view kAccountChangedEvent = "ecosystem-account-changed";
inline constexpr std::chrono::seconds kSignInLifetime{600};
inline constexpr std::chrono::seconds kTokenExchangeLimit{30};
inline constexpr std::size_t kCodeMaxBytes = 255;

inline constexpr std::string_view kCouldNotStart = "Could not start a secure sign-in";
inline constexpr std::string_view kExchangeFailed = "Secure sign-in could not be completed. Start sign-in again.";
inline constexpr std::string_view kInvalidSignInResponse = "Invalid sign-in response";
inline constexpr std::string_view kMissingToken = "Missing account token";

struct PendingSignIn {
  std::string state;
  std::string verifier;
  std::chrono::steady_clock::time_point started;
  std::uint64_t attempt = 0;
};

// The process-wide sign-in state. The pending slot's lock and the attempt
// counter's lock are never held together.
struct SignInState {
  AttemptCounter attempts;
  std::mutex pending_mutex;
  std::optional<PendingSignIn> pending;
  // One ecosystem_sign_in at a time.
  std::mutex command_mutex;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The code exchange's overall time limit, answer included.
  std::chrono::milliseconds exchange_limit = kTokenExchangeLimit;

  void clear_pending() {
    std::lock_guard lock(pending_mutex);
    pending.reset();
  }
};

// What the sign-in needs of its surroundings.
struct SignInHost {
  platform::Shell& shell;
  SignInState& state;
  AccountVault vault;
  // Runs the exchange on the blocking pool, telling the second function the
  // cause when the job fails by an exception; false when it could not start.
  std::function<bool(std::function<void()>, std::function<void(const std::string&)>)> run_blocking;
};

// 32 random bytes in base64url without padding (43 characters).
Result<std::string> random_url_token();
// base64url (no padding) of SHA-256 of the verifier.
std::string code_challenge(std::string_view verifier);
std::string authorize_url(std::string_view challenge, std::string_view state);

// Form decoding: "+" is a space, %XX a byte, the last value of a name wins;
// bytes that are not UTF-8 become U+FFFD.
std::map<std::string, std::string> decode_form(std::string_view query);

enum class Navigation { Allow, Refuse, Callback };
// What the sign-in window does with a navigation to `url`.
Navigation classify_sign_in_navigation(std::string_view url);

// ecosystem_sign_in after the caller check.
Status start_sign_in(SignInHost& host);
// The navigation filter of the sign-in window (GUI thread): true allows.
bool filter_sign_in_navigation(SignInHost& host, const std::string& url);
// A callback address: starts the exchange when it matches the pending attempt.
void handle_sign_in_callback(SignInHost& host, std::string_view url);
// The exchange and its ending (blocking worker).
void complete_browser_sign_in(SignInHost& host, const std::string& code, const std::string& verifier,
                              std::uint64_t attempt);
// The end of a current attempt: the sign-in window closes and main is told
// the outcome and comes forward; nothing when a newer attempt owns it.
void finish_sign_in(SignInHost& host, std::uint64_t attempt, const Status& outcome);
// The exchange alone: the token, or the failure the page is told.
Result<std::string> exchange_code(const std::string& code, const std::string& verifier,
                                  std::chrono::milliseconds limit = kTokenExchangeLimit);

}  // namespace buildloft::ecosystem_auth
