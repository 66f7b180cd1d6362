/*
 * Registers the account commands and supplies the bodies for account, wallet and disconnect. Each
 * command first checks that the main window is the caller, then runs its body against one shared
 * SignInHost and turns the Result or Status into an Answer. The portal session in the vault links
 * them: sign-in stores it, the account and wallet views read it, and disconnect deletes it. The
 * wallet can also be read with the command-line tool's own token when no session is stored.
 */
#include "ecosystem_auth/ecosystem_auth.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "command/caller_guard.hpp"
#include "command/table.hpp"
#include "core/clock.hpp"
#include "quorlenix_cli/credentials.hpp"
#include "quorlenix_cli/proxy.hpp"
#include "quorlenix_cli/services.hpp"

namespace buildloft::ecosystem_auth {

namespace {

using command::Answer, command::Context;

struct WalletRow {
  std::string_view key;
  std::string_view path;
};
// Each row is one GET: path is appended to the coding base address, and the parsed answer is
// stored under key in the wallet object.
constexpr std::array<WalletRow, 3> kWalletRows = {{
    {"balance", "/api/user/quorcoin/balance"},
    {"history", "/api/user/quorcoin/transactions?limit=20"},
    {"access", "/api/user/cloud-access/status"},
}};

Answer answer(const Result<json>& r) {
  if (!r) return fail(r.error());
  return ordered_json(*r);
}

// A success carries no data, so the page receives JSON null.
Answer done(const Status& s) {
  if (!s) return fail(s.error());
  return ordered_json(nullptr);
}

}  // namespace

Result<json> ecosystem_account(AccountVault& vault) {
  auto token = vault.read_session();
  if (!token) return fail(token.error());
  // The outer result reports a vault failure, the inner optional a missing session. Having no
  // session is a normal answer here, not an error.
  if (!*token) return json{{"authenticated", false}};
  auto identity = portal_account_request("userinfo", **token);
  if (!identity) return fail(identity.error());
  return account_summary(*identity);
}

Status ecosystem_disconnect(SignInHost& host) {
  // The pending slot is emptied before the vault is cleared, so a late callback finds nothing to
  // match. An exchange already running is stopped by the counter that clear() raises.
  if (host.shell.has_window(kSignInLabel)) (void)host.shell.close(kSignInLabel);
  host.state.clear_pending();
  return host.vault.clear(host.state.attempts);
}

Result<json> ecosystem_wallet(AccountVault& vault) {
  auto token = vault.read_session();
  if (!token) return fail(token.error());
  // A stored portal session takes precedence; the command-line token is only the fallback.
  if (*token) return portal_account_request("buildloft-wallet", **token);
  auto cli_token = quorlenix_cli::quorlenix_auth_token();
  if (!cli_token) return fail("Sign in to view your Quorlenix wallet.");
  json wallet = json::object();
  // One failed row fails the whole wallet, so the page never gets a partial one.
  for (const auto& row : kWalletRows) {
    auto response = quorlenix_cli::quorlenix_http_proxy(
        "GET", std::string(quorlenix_cli::services::kCodingBaseUrl) + std::string(row.path), cli_token, std::nullopt);
    if (!response) return fail(response.error());
    if (!response->ok)
      return fail(fmt::format("Wallet is unavailable (HTTP {}). Refresh your account and try again.", response->status));
    auto value = parse_json(response->body);
    if (!value) return fail("Wallet returned an invalid response.");
    wallet[std::string(row.key)] = std::move(*value);
  }
  wallet["checkedAt"] = unix_millis_now();
  return wallet;
}

void register_ecosystem_auth(command::Table& t, EcosystemAuthSetup setup) {
  // Window callbacks and blocking jobs hold plain references to this host. The command closures
  // share its ownership and must outlive them, and the table must outlive run_blocking, which
  // captures it by reference.
  auto host = std::make_shared<SignInHost>(SignInHost{
      .shell = t.host().shell,
      .state = *setup.state,
      .vault = AccountVault(setup.account_store),
      .run_blocking = [&t](std::function<void()> job, std::function<void(const std::string&)> on_fault) {
        return t.submit(std::move(job), std::move(on_fault));
      },
  });
  // The state lives as long as the host that refers to it.
  auto state = setup.state;

  t.async<>("ecosystem_sign_in", "", {}, [host, state](Context& ctx) -> Answer {
    if (auto r = command::ensure_main_window_caller(ctx.caller); !r) return fail(r.error());
    return done(start_sign_in(*host));
  });
  t.async<>("ecosystem_account", "Account check failed", {}, [host](Context& ctx) -> Answer {
    if (auto r = command::ensure_main_window_caller(ctx.caller); !r) return fail(r.error());
    return answer(ecosystem_account(host->vault));
  });
  t.async<>("ecosystem_disconnect", "Account disconnect failed", {}, [host](Context& ctx) -> Answer {
    if (auto r = command::ensure_main_window_caller(ctx.caller); !r) return fail(r.error());
    return done(ecosystem_disconnect(*host));
  });
  t.async<>("ecosystem_wallet", "Wallet task failed", {}, [host](Context& ctx) -> Answer {
    if (auto r = command::ensure_main_window_caller(ctx.caller); !r) return fail(r.error());
    return answer(ecosystem_wallet(host->vault));
  });
}

}  // namespace buildloft::ecosystem_auth
