/*
 * Plays the portal side of a browser sign-in with a proof key. The authorize step remembers the
 * state and challenge and issues a code, and the token step checks the code and verifier against
 * them before handing out the bearer token that the identity and wallet paths require. Each
 * handler works out its answer first and then passes it through a shared gate, where a test can
 * hold it. One mutex guards the recorded values, the codes and the gate.
 */
#include "support/fake_portal.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace buildloft::testing {

namespace {

constexpr std::string_view kBase = "/api/browser-sso";
constexpr std::string_view kCallback = "quorlenix-buildloft://auth/callback";

// Compares whole pairs, so "code" does not match "code_challenge=x". The value comes back without
// percent-decoding, and a missing name gives an empty string.
std::string query_value(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// The 32-byte digest becomes 43 characters without padding, so 64 bytes leave room for the
// terminating NUL.
std::string base64url_sha256(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

}  // namespace

FakePortal::FakePortal() { serve_on(fake); }

// The handlers keep `this`, so the portal must outlive any request the server still answers.
void FakePortal::serve_on(HttpsFake& server) {
  server.on("GET", std::string(kBase) + "/authorize", [this](const FakeRequest& r) { return pass(r, on_authorize(r)); });
  server.on("POST", std::string(kBase) + "/token", [this](const FakeRequest& r) { return pass(r, on_token(r)); });
  server.on("GET", std::string(kBase) + "/userinfo",
            [this](const FakeRequest& r) { return pass(r, on_bearer(r, identity, userinfo_answer)); });
  server.on("GET", std::string(kBase) + "/buildloft-wallet",
            [this](const FakeRequest& r) { return pass(r, on_bearer(r, wallet, std::nullopt)); });
}

FakeAnswer FakePortal::pass(const FakeRequest&, FakeAnswer a) {
  std::unique_lock lock(mutex_);
  ++held_;
  cv_.notify_all();
  // Waiting releases the mutex, so other requests are still recorded and open_gate() can get in.
  // With the gate open, held_ rises and falls under one lock and wait_held() never sees it.
  cv_.wait(lock, [this] { return gate_open_; });
  --held_;
  return a;
}

FakeAnswer FakePortal::on_authorize(const FakeRequest& r) {
  std::lock_guard lock(mutex_);
  state_ = query_value(r.query, "state");
  challenge_ = query_value(r.query, "code_challenge");
  const std::string code = fmt::format("code-{}", ++next_code_);
  codes_.insert(code);
  Authorize mode = authorize;
  if (!next_authorize.empty()) {
    mode = next_authorize.front();
    next_authorize.erase(next_authorize.begin());
  }
  const std::string state = mode == Authorize::WrongState ? "not-" + state_ : state_;
  if (mode == Authorize::LaunchScript) {
    callback_ = "https://portal.quorlenix.io/api/browser-sso/launch?redirect_uri=quorlenix-buildloft%3A%2F%2Fauth%2Fcallback&code=" +
                code + "&state=" + state;
    // Dumping the address as JSON yields a quoted, escaped string that the script can use as a
    // literal.
    return FakeAnswer{.body = "<!doctype html><title>Signing in</title><script>location.href = " + json(callback_).dump() +
                              ";</script>",
                      .content_type = "text/html"};
  }
  callback_ = std::string(kCallback) + "?code=" + code + "&state=" + state;
  return FakeAnswer{.status = 302, .headers = {{"Location", callback_}}, .body = "", .content_type = "text/plain"};
}

FakeAnswer FakePortal::on_token(const FakeRequest& r) {
  // A scripted answer uses up no code and leaves the exchange count and refusal alone.
  if (token_answer) return *token_answer;
  std::lock_guard lock(mutex_);
  auto refuse = [this](std::string why) {
    refusal_ = std::move(why);
    return FakeAnswer{.status = 400, .body = R"({"error":"invalid_grant"})"};
  };
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return refuse("body is not an object");
  const std::string code = body.value("code", "");
  const std::string verifier = body.value("code_verifier", "");
  // The comparison is byte for byte, so key order and spacing count; ordered_json keeps the keys
  // as listed here.
  const std::string expected = ordered_json{{"client_id", "quorlenix-buildloft"},
                                            {"code", code},
                                            {"code_verifier", verifier},
                                            {"grant_type", "authorization_code"},
                                            {"redirect_uri", kCallback}}
                                   .dump();
  if (r.body != expected) return refuse("body differs: " + r.body);
  if (r.header("content-type") != "application/json") return refuse("content type");
  // Only the latest /authorize call's challenge is kept, so a verifier belonging to an earlier one
  // is refused.
  if (base64url_sha256(verifier) != challenge_) return refuse("verifier does not match the challenge");
  // Erasing makes a code single-use. Coming last, it leaves the code usable after a request
  // refused by an earlier check.
  if (!codes_.erase(code)) return refuse("unknown or used code");
  ++exchanges_;
  return FakeAnswer{.body = json{{"access_token", token}, {"token_type", "Bearer"}}.dump()};
}

FakeAnswer FakePortal::on_bearer(const FakeRequest& r, const json& body, const std::optional<FakeAnswer>& scripted) {
  if (scripted) return *scripted;
  if (r.header("authorization") != "Bearer " + token) return FakeAnswer{.status = 401, .body = "{}"};
  return FakeAnswer{.body = body.dump()};
}

std::string FakePortal::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}
std::string FakePortal::challenge() const {
  std::lock_guard lock(mutex_);
  return challenge_;
}
std::string FakePortal::callback_address() const {
  std::lock_guard lock(mutex_);
  return callback_;
}
int FakePortal::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}
// Holds the latest reason; a later successful exchange does not clear it.
std::string FakePortal::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}
void FakePortal::close_gate() {
  std::lock_guard lock(mutex_);
  gate_open_ = false;
}
void FakePortal::open_gate() {
  {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
  }
  cv_.notify_all();
}
// False when the limit passes with nothing held.
bool FakePortal::wait_held(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return held_ > 0; });
}

}  // namespace buildloft::testing
