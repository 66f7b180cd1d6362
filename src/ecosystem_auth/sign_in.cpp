/*
 * Runs the sign-in from opening the window to storing the session. start_sign_in raises the
 * attempt counter, records a pending state and verifier, and opens the portal's authorize page.
 * The window's navigation filter sorts each address; a callback whose state matches empties the
 * pending slot and moves the work to a blocking job. That job exchanges the code, tries the token
 * on the account endpoint and stores it, provided its attempt number is still current. A newer
 * attempt or a disconnect changes the number, and the older job then ends without touching vault
 * or windows.
 */
#include "ecosystem_auth/sign_in.hpp"

#include <sodium.h>

#include <cctype>
#include <memory>

#include "core/curl.hpp"
#include "core/http.hpp"
#include "core/utf8.hpp"
#include "platform/shell.hpp"

namespace buildloft::ecosystem_auth {

namespace {

std::string base64url(const unsigned char* bytes, std::size_t n) {
  // The length libsodium returns includes the terminating NUL: 44 for 32 bytes, of which 43 are
  // kept.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Encodes a query value as form data, byte by byte: "a b/c" becomes "a+b%2Fc".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // UTF-8 is repaired only after all escapes are joined, because one character may be spread over
  // several of them, as in "%C3%A9".
  return utf8_lossy(out);
}

// One part of a parsed address as written; nothing when absent.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl::url_get(u, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string out(value);
  curl::free(value);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The scheme in front of the first ":", lower-cased; empty when there is none.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  // A colon further along an address is not a scheme mark: in "/a:b" the "/" is not a scheme
  // character, so the result is empty.
  for (char c : url.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  return lower(std::string(url.substr(0, colon)));
}

}  // namespace

Result<std::string> random_url_token() {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return fail(std::string(kCouldNotStart));
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return base64url(bytes, sizeof bytes);
}

std::string code_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash covers the verifier's text, not the 32 bytes behind it, since that text is what
  // exchange_code later sends as code_verifier.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

// The callback's "://" must be escaped inside the query, giving "%3A%2F%2F". The challenge travels
// here; the verifier stays in the pending slot until the exchange.
std::string authorize_url(std::string_view challenge, std::string_view state) {
  return std::string(kPortalBase) + "/authorize?client_id=" + form_encode(kClientId) +
         "&redirect_uri=" + form_encode(kCallbackUrl) + "&response_type=code&code_challenge_method=S256" +
         "&code_challenge=" + form_encode(challenge) + "&state=" + form_encode(state);
}

// Splits on "&" and then on the first "=", decoding afterwards so that escaped separators stay
// inside their value. "a=1&&a=2&b" gives a = "2" and b = "".
std::map<std::string, std::string> decode_form(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    out[std::move(name)] = std::move(value);
  }
  return out;
}

// Tells the filter what to do with an address. Whatever cannot be parsed, or has a scheme or host
// not listed here, is refused.
Navigation classify_sign_in_navigation(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme == "about") return Navigation::Allow;
  if (scheme != "https" && scheme != "quorlenix-buildloft") return Navigation::Refuse;
  std::unique_ptr<CURLU, curl::UrlDeleter> u(curl::url());
  // The flag is needed because libcurl does not know the callback's private scheme and would
  // otherwise reject the address.
  if (!u || curl::url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Navigation::Refuse;
  const std::string host = url_part(u.get(), CURLUPART_HOST).value_or("");
  const std::string path = url_part(u.get(), CURLUPART_PATH).value_or("");
  const std::string query = url_part(u.get(), CURLUPART_QUERY).value_or("");
  if (scheme == "quorlenix-buildloft")
    return host == "auth" && path == "/callback" ? Navigation::Callback : Navigation::Refuse;
  // The whole host must match, so subdomains and longer names are refused. It is lower-cased first
  // because host names ignore case.
  if (lower(host) != kPortalHost) return Navigation::Refuse;
  // The portal's launch page counts as a callback when it names our callback address. The code and
  // state are then read from this page's own query, and the page is never loaded.
  if (path == "/api/browser-sso/launch") {
    // Any pair naming the callback, not only the last one.
    std::string_view rest = query;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (form_decode(pair.substr(0, eq)) == "redirect_uri" && form_decode(pair.substr(eq + 1)) == kCallbackUrl)
        return Navigation::Callback;
    }
  }
  return Navigation::Allow;
}

Status start_sign_in(SignInHost& host) {
  // Held until the window has been created, so a second command waits and then finds that window
  // instead of starting a rival attempt.
  std::lock_guard one_at_a_time(host.state.command_mutex);
  auto& shell = host.shell;
  const std::string label(kSignInLabel);
  // An open window keeps its attempt: it is brought forward, and neither the counter nor the
  // pending state changes.
  if (shell.has_window(label)) {
    if (auto r = shell.show(label); !r) return r;
    return shell.focus(label);
  }
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(host.state.attempts.mutex);
    // From here on, the job of any earlier attempt holds an outdated number and can no longer
    // store its token.
    attempt = ++host.state.attempts.value;
  }
  auto state = random_url_token();
  auto verifier = random_url_token();
  if (!state || !verifier) return fail(std::string(kCouldNotStart));
  const auto started = host.state.now();
  const std::string challenge = code_challenge(*verifier);
  {
    std::lock_guard lock(host.state.pending_mutex);
    // Filled before the window exists, so its first callback already has a state to match. An
    // older pending sign-in is replaced.
    host.state.pending = PendingSignIn{*state, *verifier, started, attempt};
  }
  platform::WindowConfig config;
  config.label = label;
  config.url = authorize_url(challenge, *state);
  config.title = "Sign in to your Quorlenix account";
  config.width = 560;
  config.height = 780;
  config.min_width = 440;
  config.min_height = 540;
  config.center = true;
  config.program_page = false;
  // Both callbacks capture the host by reference, so it must outlive the window.
  config.navigation_filter = [&host](const std::string& url) { return filter_sign_in_navigation(host, url); };
  // Closing the window abandons the sign-in: a callback arriving later finds no pending state. An
  // exchange already started is not stopped by this.
  config.on_destroyed = [&host] { host.state.clear_pending(); };
  config.dead_end_scheme = "quorlenix-buildloft";
  return shell.create_window(config);
}

bool filter_sign_in_navigation(SignInHost& host, const std::string& url) {
  switch (classify_sign_in_navigation(url)) {
    case Navigation::Allow:
      return true;
    case Navigation::Callback:
      // The callback is consumed here and the navigation itself cancelled, whether or not it
      // matched the pending attempt.
      handle_sign_in_callback(host, url);
      return false;
    case Navigation::Refuse:
      return false;
  }
  return false;
}

// An address that fails a check is dropped silently. The pending attempt stays in place, so a
// stray or mismatched callback does not end a genuine sign-in.
void handle_sign_in_callback(SignInHost& host, std::string_view url) {
  std::string query;
  {
    std::unique_ptr<CURLU, curl::UrlDeleter> u(curl::url());
    if (!u || curl::url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return;
    query = url_part(u.get(), CURLUPART_QUERY).value_or("");
  }
  const auto pairs = decode_form(query);
  auto code = pairs.find("code");
  // A code of 255 bytes passes, one of 256 is ignored.
  if (code == pairs.end() || code->second.empty() || code->second.size() > kCodeMaxBytes) return;
  auto state = pairs.find("state");
  std::optional<PendingSignIn> taken;
  {
    std::lock_guard lock(host.state.pending_mutex);
    auto& pending = host.state.pending;
    if (!pending || state == pairs.end() || state->second != pending->state) return;
    // The lifetime is exclusive: a callback exactly 600 seconds after the start is already too
    // late.
    if (host.state.now() - pending->started >= kSignInLifetime) return;
    taken = std::move(pending);
    // A moved-from optional still holds a value, so the reset is what empties the slot. It makes
    // each state usable once: a repeated callback starts no second exchange.
    pending.reset();
  }
  const std::uint64_t attempt = taken->attempt;
  // The job gets its own copies of code and verifier because the locals here are gone when it
  // runs. If it ends by an exception, the second function still finishes the attempt, with a
  // general failure text.
  host.run_blocking(
      [&host, code = code->second, verifier = taken->verifier, attempt] {
        complete_browser_sign_in(host, code, verifier, attempt);
      },
      [&host, attempt](const std::string&) { finish_sign_in(host, attempt, fail(std::string(kExchangeFailed))); });
}

// Trades the code and verifier for a token in a single POST. A refusal or a failed connection
// gives kExchangeFailed, an unreadable or oversized answer kInvalidSignInResponse, and JSON
// without a usable token kMissingToken.
Result<std::string> exchange_code(const std::string& code, const std::string& verifier,
                                  std::chrono::milliseconds limit) {
  // Members in this order, as the portal expects them.
  ordered_json body = ordered_json::object();
  body["client_id"] = kClientId;
  body["code"] = code;
  body["code_verifier"] = verifier;
  body["grant_type"] = "authorization_code";
  body["redirect_uri"] = kCallbackUrl;
  http::Request request;
  request.method = "POST";
  request.url = std::string(kPortalBase) + "/token";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  request.timeout = limit;
  request.https_only = true;
  request.read_error_body = false;
  auto response = http::fetch(request);
  // An answer longer than any token record is no sign-in response.
  if (!response && response.error().kind == http::ErrorKind::too_large && response.error().status < 300)
    return fail(std::string(kInvalidSignInResponse));
  if (!response || response->status >= 400) return fail(std::string(kExchangeFailed));
  auto value = parse_json(response->body);
  if (!value) return fail(std::string(kInvalidSignInResponse));
  auto token = value->is_object() ? value->find("access_token") : value->end();
  if (!value->is_object() || token == value->end() || !token->is_string() ||
      token->get_ref<const std::string&>().size() >= kTokenLimitBytes)
    return fail(std::string(kMissingToken));
  return token->get<std::string>();
}

void complete_browser_sign_in(SignInHost& host, const std::string& code, const std::string& verifier,
                              std::uint64_t attempt) {
  // The steps sit in a lambda called at once, so each early return still reaches finish_sign_in
  // below.
  Status outcome = [&]() -> Status {
    auto token = exchange_code(code, verifier, host.state.exchange_limit);
    if (!token) return fail(token.error());
    // The identity itself is discarded; the request shows that the portal accepts the token before
    // it is stored.
    if (auto identity = portal_account_request("userinfo", *token); !identity) return fail(identity.error());
    // Taken only after the network calls, so a disconnect is not kept waiting by them. The
    // comparison and the store share the lock, otherwise a disconnect between them would be undone
    // by the store.
    std::lock_guard lock(host.state.attempts.mutex);
    // The empty success is not reported to the page: the counter only rises, so finish_sign_in
    // sees the same mismatch and returns.
    if (host.state.attempts.value != attempt) return {};
    return host.vault.store_session(*token);
  }();
  finish_sign_in(host, attempt, outcome);
}

void finish_sign_in(SignInHost& host, std::uint64_t attempt, const Status& outcome) {
  {
    std::lock_guard lock(host.state.attempts.mutex);
    if (host.state.attempts.value != attempt) return;
  }
  // On success the event carries a null error, on failure the text to show.
  const json payload{{"error", outcome ? json(nullptr) : json(outcome.error())}};
  // Window work is posted rather than done on the blocking worker. The payload is copied because
  // this function may have returned by the time the job runs.
  host.shell.post([&shell = host.shell, payload] {
    if (shell.has_window(kSignInLabel)) (void)shell.close(kSignInLabel);
    shell.emit_to("main", kAccountChangedEvent, payload);
    (void)shell.show("main");
    (void)shell.focus("main");
  });
}

}  // namespace buildloft::ecosystem_auth
