#pragma once
// An application on the fake shell, and a probe command taking every argument kind.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "app/modules.hpp"
#include "app/shell.hpp"
#include "support/fake_shell.hpp"
#include "support/memory_vault.hpp"

namespace buildloft::testing {

struct TestApp {
  FakeShell shell;
  app::AppState state;
  app::Modules modules;
  app::AppContext context = app::build_app_context();
  MemoryBackend secrets;
  SecretVault vault{secrets};
  command::Host host{shell, vault};
  command::Table table{host};
  app::App app{shell, state, modules, context, table, vault};

  // Sends a call through the page entry, as the main window's page does
  // (built-ins run there only), and waits for its one answer.
  command::Answer through_page(std::string command, json args = json::object()) {
    platform::Call c;
    c.command = std::move(command);
    c.args = std::move(args);
    c.caller = {"main", "buildloft://localhost/index.html"};
    auto promise = std::make_shared<std::promise<command::Answer>>();
    auto answer = promise->get_future();
    c.reply = [promise](command::Answer a) { promise->set_value(std::move(a)); };
    table.handle(std::move(c));
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("<no answer>");
    return answer.get();
  }

  // Runs a command as the main window's page calls it.
  command::Answer call(const std::string& command, json args = json::object()) {
    platform::Call c;
    c.command = command;
    c.args = std::move(args);
    c.caller = {"main", "buildloft://localhost/index.html"};
    return table.run_now(c);
  }
};

// "ok <json>" or "error <text>", for readable comparisons.
inline std::string show(const command::Answer& a) { return a ? "ok " + a->dump() : "error " + a.error(); }

// "probe_arguments": one argument of each kind, echoed back as an object.
inline void register_probe_command(command::Table& d) {
  using namespace command;
  d.sync<arg::Text, arg::OptText, arg::OptBool, arg::Whole, arg::OptWhole, arg::U16, arg::Value>(
      "probe_arguments", {"path", "cliPath", "refresh", "index", "limit", "cols", "data"},
      [](Context&, std::string path, std::optional<std::string> cli, std::optional<bool> refresh,
         std::uint64_t index, std::optional<std::uint64_t> limit, std::uint16_t cols, json data) -> Answer {
        json out{{"path", path}, {"index", index}, {"cols", cols}, {"data", data}};
        if (cli) out["cliPath"] = *cli;
        if (refresh) out["refresh"] = *refresh;
        if (limit) out["limit"] = *limit;
        return out;
      });
}

}  // namespace buildloft::testing
