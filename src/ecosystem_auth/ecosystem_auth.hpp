#pragma once
// The ecosystem account: browser sign-in to the maker's portal, the account
// and wallet views, and sign-out.
// Commands: ecosystem_sign_in, ecosystem_account, ecosystem_disconnect,
// ecosystem_wallet. Event to `main`: "ecosystem-account-changed" {error}.
#include <memory>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"
#include "ecosystem_auth/sign_in.hpp"

namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::ecosystem_auth {

struct EcosystemAuthSetup {
  // The store of the service io.quorlenix.buildloft.account; null when it
  // cannot be addressed.
  SecretBackend* account_store = nullptr;
  // Tests: the sign-in state to use (a clock of their own).
  std::shared_ptr<SignInState> state = std::make_shared<SignInState>();
};

void register_ecosystem_auth(command::Table& t, EcosystemAuthSetup setup);

// The command bodies after the caller check.
Result<json> ecosystem_account(AccountVault& vault);
Status ecosystem_disconnect(SignInHost& host);
Result<json> ecosystem_wallet(AccountVault& vault);

}  // namespace buildloft::ecosystem_auth
