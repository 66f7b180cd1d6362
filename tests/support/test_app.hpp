#pragma once
// An application on the fake shell, and a probe command taking every argument kind.
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/shell.hpp"
#include "support/fake_shell.hpp"
#include "support/memory_vault.hpp"

namespace buildloft::testing {

struct TestApp {
  FakeShell shell;
  app::AppState state;
  app::NativeSocialState social;
  app::AppContext context = app::build_app_context();
  MemoryBackend secrets;
  SecretVault vault{secrets};
  app::Dispatcher dispatcher;
  app::App app{shell, state, social, context, dispatcher, vault};

  TestApp() { dispatcher.bind(app); }
};

// "probe_arguments": one argument of each kind, echoed back as an object.
inline void register_probe_command(app::Dispatcher& d) {
  using namespace app;
  d.sync<arg::Text, arg::OptText, arg::OptBool, arg::Whole, arg::OptWhole, arg::U16, arg::Value>(
      "probe_arguments", {"path", "cliPath", "refresh", "index", "limit", "cols", "data"},
      [](CommandContext&, std::string path, std::optional<std::string> cli, std::optional<bool> refresh,
         std::uint64_t index, std::optional<std::uint64_t> limit, std::uint16_t cols, json data) -> Answer {
        json out{{"path", path}, {"index", index}, {"cols", cols}, {"data", data}};
        if (cli) out["cliPath"] = *cli;
        if (refresh) out["refresh"] = *refresh;
        if (limit) out["limit"] = *limit;
        return out;
      });
}

}  // namespace buildloft::testing
