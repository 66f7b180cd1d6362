/*
 * Reads the sign-in that the command-line tool stores on disk and reports the account's state.
 * Candidate files are read and filtered, one of them is chosen, and the token, addresses and
 * account fields are all taken from that one. quorlenix_auth_status combines this with whether the
 * tool is installed and, when asked to verify, with the coding service's answer, which takes
 * precedence over the file. Nothing is cached here, so each status or token request reads the
 * files again.
 */
#include "quorlenix_cli/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <system_error>

#include "core/fd.hpp"
#include "core/stored_file.hpp"
#include "core/folders.hpp"
#include "core/http.hpp"
#include "core/utf8.hpp"
#include "quorlenix_cli/discovery.hpp"
#include "quorlenix_cli/proxy.hpp"
#include "quorlenix_cli/services.hpp"

namespace buildloft::quorlenix_cli {

namespace fs = std::filesystem;

namespace {

// In these lists the order is the precedence: first_string_field answers the first key that holds
// a string.
constexpr std::array<std::string_view, 3> kTokenKeys = {"authToken", "token", "accessToken"};
constexpr std::array<std::string_view, 2> kApiUrlKeys = {"apiUrl", "api_url"};
constexpr std::array<std::string_view, 2> kModelsUrlKeys = {"modelsApiUrl", "models_api_url"};
constexpr std::array<std::string_view, 1> kEmailKeys = {"email"};
constexpr std::array<std::string_view, 3> kUserIdKeys = {"userId", "user_id", "id"};
constexpr std::array<std::string_view, 3> kNestedUserIdKeys = {"id", "userId", "user_id"};
// The number of files that cli_credential_files lists from the home folder, ahead of those from
// the config folder. read_cli_credentials compares indexes with it, so the two must change
// together.
constexpr std::size_t kHomeRows = 3;

constexpr std::string_view kSubscriptionPath = "/api/user/subscription";
constexpr std::string_view kNotInstalled = "Quorlenix CLI not found. Install from: ";
constexpr std::string_view kNoToken =
    "Sign in to Devstudio in Settings to use the V3 agent. Your Portal account is connected separately.";
constexpr std::string_view kRejected = "Your Devstudio session expired or was rejected. Sign in again in Settings.";

// Only the JSON boolean true counts; the string "true", the number 1 and a missing key are all
// false.
bool is_true(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A value of another type, such as null or a number, counts as missing instead of making get
// throw. An empty string counts as found.
std::optional<std::string> string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The file's text and modification time; none when it is missing, not a
// regular file (a pipe would block the read) or not UTF-8.
std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> read_text(const fs::path& file) {
  auto opened = open_stored_file(file);
  if (!opened) return std::nullopt;
  const struct stat& st = opened->info;
  auto text = read_stored_file(*opened);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // Seconds and nanoseconds are added before the cast, so the part below a second survives as far
  // as the clock's tick allows. read_cli_credentials needs it to order files saved within the same
  // second.
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::pair{std::move(*text), modified};
}

std::optional<std::string> email_of(const json& v) {
  if (auto e = first_string_field(v, kEmailKeys)) return e;
  return nested_user_field(v, kEmailKeys);
}

std::optional<std::string> user_id_of(const json& v) {
  if (auto id = first_string_field(v, kUserIdKeys)) return id;
  return nested_user_field(v, kNestedUserIdKeys);
}

// The plan inside subscription wins: {"plan":"a","subscription":{"plan":"b"}} gives "b". The outer
// one is used when subscription is missing, is no object or has no string plan.
std::optional<std::string> plan_of(const json& v) {
  if (v.is_object())
    if (auto it = v.find("subscription"); it != v.end())
      if (auto plan = string_member(*it, "plan")) return plan;
  return string_member(v, "plan");
}

// Folds A to Z only and ignores the locale, which is enough for comparing host names.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The credentials' coding-service address, kept only when it is exactly the
// coding host over https (no port, no other addition).
std::string api_url_of(const std::optional<json>& credentials) {
  const std::string fallback(services::kCodingBaseUrl);
  if (!credentials) return fallback;
  auto given = first_string_field(*credentials, kApiUrlKeys);
  if (!given) return fallback;
  std::string url = normalize_base_url(*given, fallback);
  // The account check sends the token to this address, so an address that fails any test here is
  // replaced by the built-in one.
  if (!is_trusted_product_url(url + std::string(kSubscriptionPath))) return fallback;
  std::string_view rest = std::string_view(url).substr(std::string_view("https://").size());
  // A port stays in the compared part, so the coding host followed by ":443" does not match and
  // gives the fallback.
  rest = rest.substr(0, rest.find('/'));
  if (!equals_ignoring_ascii_case(rest, services::kCodingHost)) return fallback;
  return url;
}

std::string models_url_of(const std::optional<json>& credentials) {
  const std::string fallback(services::kModelsBaseUrl);
  if (!credentials) return fallback;
  auto given = first_string_field(*credentials, kModelsUrlKeys);
  return given ? normalize_base_url(*given, fallback) : fallback;
}

// A path that is not blank decides alone: if it leads to no regular file the answer is false,
// without trying discovery. A missing or blank path leaves it to discovery.
bool cli_installed(const std::optional<std::string>& cli_path) {
  if (cli_path) {
    const std::string trimmed(trim_white_space(*cli_path));
    if (!trimmed.empty()) {
      auto resolved = resolve_launcher_path(trimmed);
      // With an error code the check answers false on a file system error instead of throwing.
      std::error_code ec;
      return resolved && fs::is_regular_file(*resolved, ec);
    }
  }
  return discover_cli().has_value();
}

// Asks the coding service about the account; fills authentication, plan and
// the admin flags.
void verify_account(QuorlenixAuthStatus& status, const std::string& token) {
  http::Request request;
  request.url = status.api_url + std::string(kSubscriptionPath);
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Cookie", "quorlenix-auth-token=" + token},
                     {"Accept", "application/json"}};
  request.timeout = kAuthCheckTimeLimit;
  request.body_cap = kAuthCheckBodyCap;
  // The token travels in two headers, so it must not go out over plain http.
  request.https_only = true;
  auto response = http::fetch(request);

  // Stays 0 when the request ends without a status, for example when no connection is made.
  int code = 0;
  std::string body;
  if (response) {
    code = response->status;
    body = std::move(response->body);
  } else if (response.error().kind == http::ErrorKind::too_large) {
    code = response.error().status;  // answered; the body counts as empty
  }
  if (code > 0 && code < 400) {
    status.authenticated = true;
    // A body that does not parse becomes null: the account still counts as signed in, and the plan
    // read from the file stays.
    const json answer = parse_json(body).value_or(json());
    if (answer.is_object())
      if (auto it = answer.find("subscription"); it != answer.end() && it->is_object()) {
        // The file's plan is replaced only when the answer names one, whereas both flags are set
        // from the answer and are false when it leaves them out.
        if (auto plan = string_member(*it, "plan")) status.plan = plan;
        status.is_admin = is_true(*it, "isAdmin");
        status.is_master_admin = is_true(*it, "isMasterAdmin");
      }
  } else if (code == 401 || code == 403) {
    status.authenticated = false;
    status.message = std::string(kRejected);
  } else {
    status.authenticated = true;  // the service could not say otherwise
  }
}

}  // namespace

// The position in this list is stored as CliCredentialFile::index and settles ties, so reordering
// the files changes which one is chosen. A folder that cannot be determined adds no entries.
std::vector<fs::path> cli_credential_files() {
  std::vector<fs::path> files;
  if (auto home = folders::home()) {
    const fs::path dir = *home / ".quorlenix";
    files.push_back(dir / "config.json");
    files.push_back(dir / "auth.json");
    files.push_back(dir / "session.json");
  }
  if (auto config = folders::config_home()) {
    files.push_back(*config / "quorlenix-cli" / "config.json");
    files.push_back(*config / "quorlenix-cli-nodejs" / "Config" / "config.json");
    files.push_back(*config / "quorlenix-cli-nodejs" / "config.json");
    // The second generation's places map to the same folder; duplicates stay.
    files.push_back(*config / "quorlenix-cli-nodejs" / "Config" / "config.json");
    files.push_back(*config / "quorlenix-cli" / "config.json");
  }
  return files;
}

std::optional<std::string> first_string_field(const json& value, std::span<const std::string_view> keys) {
  for (std::string_view key : keys)
    if (auto s = string_member(value, key)) return s;
  return std::nullopt;
}

// Looks exactly one level down, in "user"; if that is not an object, string_member finds nothing
// in it.
std::optional<std::string> nested_user_field(const json& value, std::span<const std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("user");
  if (it == value.end()) return std::nullopt;
  return first_string_field(*it, keys);
}

std::optional<std::string> auth_token_of(const json& value) {
  auto token = first_string_field(value, kTokenKeys);
  if (!token) return std::nullopt;
  std::string trimmed(trim_white_space(*token));
  // The token is put into header lines as it stands, so one that is not fit for a header counts as
  // no token at all.
  if (trimmed.empty() || !is_header_safe_token(trimmed)) return std::nullopt;
  return trimmed;
}

bool has_auth_token(const json& value) { return auth_token_of(value).has_value(); }

// "host/api//" becomes "host/api", so that a path starting with a slash can be appended. Blank
// text or slashes alone give the fallback.
std::string normalize_base_url(std::string_view text, std::string_view fallback) {
  std::string_view s = trim_white_space(text);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s.empty() ? fallback : s);
}

std::vector<CliCredentialFile> read_cli_credential_files() {
  std::vector<CliCredentialFile> kept;
  const auto files = cli_credential_files();
  for (std::size_t index = 0; index < files.size(); ++index) {
    auto read = read_text(files[index]);
    // A file that cannot be read or parsed is passed over, so one damaged file does not hide the
    // others.
    if (!read) continue;
    auto parsed = parse_json(read->first);
    if (!parsed) continue;
    json content = std::move(*parsed);
    // Retired credentials are dropped whether the mark is on the outer object or inside "data".
    if (is_true(content, "credentialsRetired")) continue;
    if (content.is_object())
      if (auto data = content.find("data"); data != content.end() && data->is_object()) {
        if (is_true(*data, "credentialsRetired")) continue;
        // data points into content, so the value is moved out to inner before content is replaced.
        // The outer object's other fields are lost here.
        json inner = std::move(*data);
        content = std::move(inner);
      }
    // Keeps the index in the full list, not the position in kept, because skipped files would
    // shift the latter.
    kept.push_back({std::move(content), read->second, index});
  }
  return kept;
}

std::optional<json> read_cli_credentials() {
  auto kept = read_cli_credential_files();
  bool home_or_token = false;
  // True when at least one file is a home file or has a token. Config files without a token are
  // then dropped, so a newer one cannot displace a home sign-in. Otherwise all files left are
  // config files without a token, and they stay because their addresses may still be used.
  for (const auto& f : kept) home_or_token = home_or_token || f.index < kHomeRows || has_auth_token(f.value);
  if (home_or_token)
    std::erase_if(kept, [](const CliCredentialFile& f) { return f.index >= kHomeRows && !has_auth_token(f.value); });

  // Points into kept, so the erasing above has to be finished before this is set.
  const CliCredentialFile* best = nullptr;
  bool best_token = false;
  for (const auto& f : kept) {
    // With equal times, a file with a token replaces one without; if both have a token, the
    // earlier file stays.
    const bool token = has_auth_token(f.value);
    // Kept in index order, so a later file wins only when strictly better.
    if (!best || f.modified > best->modified || (f.modified == best->modified && token && !best_token)) {
      best = &f;
      best_token = token;
    }
  }
  if (!best) return std::nullopt;
  return best->value;
}

std::optional<std::string> quorlenix_auth_token() {
  auto credentials = read_cli_credentials();
  if (!credentials) return std::nullopt;
  return auth_token_of(*credentials);
}

ordered_json QuorlenixAuthStatus::to_json() const {
  // A missing value is written as null, so the page finds the same keys in every answer.
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
  ordered_json j;
  j["cliInstalled"] = cli_installed;
  j["hasToken"] = has_token;
  j["authenticated"] = authenticated;
  j["email"] = text_or_null(email);
  j["userId"] = text_or_null(user_id);
  j["plan"] = text_or_null(plan);
  j["isAdmin"] = is_admin;
  j["isMasterAdmin"] = is_master_admin;
  j["apiUrl"] = api_url;
  j["modelsApiUrl"] = models_api_url;
  j["message"] = message;
  return j;
}

QuorlenixAuthStatus quorlenix_auth_status(bool verify, const std::optional<std::string>& cli_path) {
  QuorlenixAuthStatus status;
  status.cli_installed = cli_installed(cli_path);
  const auto credentials = read_cli_credentials();
  // Set before the early returns below, so the status carries both addresses even without a tool
  // or a token.
  status.api_url = api_url_of(credentials);
  status.models_api_url = models_url_of(credentials);
  const auto token = credentials ? auth_token_of(*credentials) : std::nullopt;

  // Tested before the token: without the tool, has_token is not set even if the files hold one.
  if (!status.cli_installed) {
    status.message = std::string(kNotInstalled) + std::string(services::kInstallPageUrl);
    return status;
  }
  if (!token) {
    status.message = std::string(kNoToken);
    return status;
  }
  status.has_token = true;
  // A stored token counts as signed in until verify_account finds it rejected; without verify
  // nothing is asked of the service.
  status.authenticated = true;
  status.email = email_of(*credentials);
  status.user_id = user_id_of(*credentials);
  status.plan = plan_of(*credentials);
  if (verify) verify_account(status, *token);
  // Comes after the check, because a rejection clears authenticated and leaves its own message,
  // which must not be overwritten.
  if (status.authenticated) status.message = "Logged in as " + status.email.value_or("Quorlenix user");
  return status;
}

QuorlenixAuthStatus failed_auth_status(std::string_view cause) {
  QuorlenixAuthStatus status;
  // No credentials are read here, so the built-in addresses stand in.
  status.api_url = std::string(services::kCodingBaseUrl);
  status.models_api_url = std::string(services::kModelsBaseUrl);
  status.message = "Auth check task failed to complete: " + std::string(cause);
  return status;
}

}  // namespace buildloft::quorlenix_cli
