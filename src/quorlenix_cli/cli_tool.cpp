/*
 * Connects the page's command names to the functions that find, install, update and run the
 * command-line tool. Each entry names its arguments in the order its handler takes them, calls one
 * function and turns the outcome into an Answer; nothing is kept here between calls.
 */
#include "quorlenix_cli/cli_tool.hpp"

#include <optional>
#include <string>

#include "command/table.hpp"
#include "quorlenix_cli/discovery.hpp"
#include "quorlenix_cli/packaged.hpp"
#include "quorlenix_cli/repo.hpp"

namespace buildloft::quorlenix_cli {

namespace {

// A failure passes its error on unchanged, and a success becomes a plain JSON string.
command::Answer text_answer(Result<std::string> r) {
  if (!r) return fail(std::move(r.error()));
  return json(std::move(*r));
}

}  // namespace

void register_cli_tool_commands(command::Table& t) {
  using namespace command;

  // The argument names pair up by position with the arg types and the handler's parameters, so all
  // three must change together.
  t.async<arg::OptBool>("detect_quorlenix_cli", "CLI detection failed: ", {"refresh"},
                        [](Context&, std::optional<bool> refresh) -> Answer {
                          // The cache has to be cleared before the lookup, or a refresh could
                          // answer with the old result. A missing flag counts as false.
                          if (refresh.value_or(false)) clear_cli_discovery_cache();
                          auto found = discover_cli();
                          // Finding no tool is an answer (null), not a failure.
                          return found ? json(found->path) : json(nullptr);
                        });

  t.async<>("get_bundled_cli_status", "CLI status failed: ", {},
            [](Context&) -> Answer { return get_bundled_cli_status().to_json(); });

  t.async<>("install_bundled_cli", "Bundled CLI install task failed: ", {},
            [](Context&) -> Answer { return text_answer(install_bundled_cli()); });

  t.async<arg::OptText>("run_quorlenix_update", "Update task failed to complete: ", {"cliPath"},
                        [](Context&, std::optional<std::string> cli_path) -> Answer {
                          return text_answer(run_quorlenix_update(cli_path));
                        });

  t.async<arg::OptText, arg::Text, arg::Text, arg::OptText, arg::OptText>(
      "run_community_repo_command", "Community repository task failed: ",
      {"cliPath", "action", "rootPath", "repositoryName", "visibility"},
      [](Context&, std::optional<std::string> cli_path, std::string action, std::string root_path,
         std::optional<std::string> repository_name, std::optional<std::string> visibility) -> Answer {
        // The braces fill the request by position, so this order must match its fields.
        return text_answer(run_community_repo_command({std::move(cli_path), std::move(action), std::move(root_path),
                                                       std::move(repository_name), std::move(visibility)}));
      });
}

}  // namespace buildloft::quorlenix_cli
