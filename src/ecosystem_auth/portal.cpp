/*
 * Keeps the portal session in the secret store and performs authenticated GETs against the portal.
 * Backend and HTTP failures are reduced to a fixed set of texts for the page. Storing and clearing
 * the session are coordinated with sign-in through the attempt counter and its mutex. Requests
 * follow redirects by hand, so that the token, the https rule and the time limit can be controlled
 * at every hop.
 */
#include "ecosystem_auth/portal.hpp"

#include <memory>

#include "core/curl.hpp"
#include "core/http.hpp"

namespace buildloft::ecosystem_auth {

Result<std::optional<std::string>> AccountVault::read_session() {
  if (!backend_) return fail(std::string(kAccountVaultUnavailable));
  auto secret = backend_->lookup(kPortalSessionEntry);
  // A stopped secret service gets its own text; any other lookup failure is reported as a locked
  // vault.
  if (!secret) return fail(std::string(secret_service_not_running(secret.error()) ? kVaultNotRunning : kVaultLocked));
  return std::move(*secret);
}

Status AccountVault::store_session(std::string_view token) {
  if (!backend_) return fail(std::string(kAccountVaultUnavailable));
  if (auto r = backend_->store(kPortalSessionEntry, token); !r)
    return fail(std::string(secret_service_not_running(r.error()) ? kVaultNotRunning : kVaultSaveFailed));
  return {};
}

Status AccountVault::clear(AttemptCounter& attempts) {
  std::lock_guard lock(attempts.mutex);
  // The counter is raised before the backend is checked, so a running sign-in is superseded even
  // if the delete fails. Example: attempt 4 is exchanging its code, disconnect makes the value 5,
  // and attempt 4 then sees 5 != 4 and stores nothing. Holding the lock through the delete keeps a
  // store from slipping in between.
  ++attempts.value;
  if (!backend_) return fail(std::string(kAccountVaultUnavailable));
  if (auto r = backend_->clear(kPortalSessionEntry); !r) return fail(std::string(kVaultDisconnectFailed));
  return {};
}

namespace {

// `location` resolved against `base`; nothing unless the result is https.
std::optional<std::string> https_redirect_target(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, curl::UrlDeleter> u(curl::url());
  if (!u || curl::url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl::url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  char* full = nullptr;
  std::optional<std::string> out;
  if (curl::url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string_view(scheme) == "https" &&
      curl::url_get(u.get(), CURLUPART_URL, &full, 0) == CURLUE_OK)
    out = full;
  curl::free(scheme);
  curl::free(full);
  return out;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<json> portal_account_request(std::string_view path, std::string_view token) {
  // One deadline covers all hops. If the first answer takes 15 of the 20 seconds, the next request
  // gets only the remaining 5.
  const auto deadline = std::chrono::steady_clock::now() + kPortalRequestLimit;
  std::string url = std::string(kPortalBase) + "/" + std::string(path);
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(std::string(kPortalUnavailable));
    http::Request request;
    request.url = url;
    request.timeout = left;
    request.https_only = true;
    request.read_error_body = false;
    if (hop == 0) request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
    auto response = http::fetch(request);
    // An answer longer than any account record is no account response.
    if (!response && response.error().kind == http::ErrorKind::too_large && response.error().status < 300)
      return fail(std::string(kPortalInvalid));
    if (!response) return fail(std::string(kPortalUnavailable));
    if (is_redirect(response->status)) {
      auto location = response->header("location");
      // Hops count from 0, so the redirects of hops 0 to 4 are followed and one at hop 5 fails: at
      // most six requests.
      if (!location || hop == kPortalMaxRedirects) return fail(std::string(kPortalUnavailable));
      auto next = https_redirect_target(url, *location);
      if (!next) return fail(std::string(kPortalUnavailable));
      url = std::move(*next);
      continue;
    }
    // This must come before the general test for 400 and above, or an expired session would read
    // as an outage.
    if (response->status == 401) return fail(std::string(kSessionExpired));
    if (response->status >= 400) return fail(std::string(kPortalUnavailable));
    auto value = parse_json(response->body);
    if (!value) return fail(std::string(kPortalInvalid));
    return std::move(*value);
  }
}

// Only a string "sub" is required; it becomes userId. Email, name and plan are copied as they are,
// or become null when absent.
Result<json> account_summary(const json& identity) {
  if (!identity.is_object()) return fail(std::string(kIncompleteIdentity));
  auto sub = identity.find("sub");
  if (sub == identity.end() || !sub->is_string()) return fail(std::string(kIncompleteIdentity));
  auto member = [&](const char* key) {
    auto it = identity.find(key);
    return it == identity.end() ? json(nullptr) : *it;
  };
  return json{{"authenticated", true},
              {"email", member("email")},
              {"name", member("name")},
              {"plan", member("subscription_plan")},
              {"userId", *sub}};
}

}  // namespace buildloft::ecosystem_auth
