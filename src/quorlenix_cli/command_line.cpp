/*
 * Builds the command that starts a command-line tool, running npm-installed scripts through node
 * directly. The launcher is located first, then its script, then node; if one of these is not
 * found, the program is passed on as given.
 */
#include "quorlenix_cli/command_line.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/os_path.hpp"
#include "core/search_path.hpp"

namespace buildloft::quorlenix_cli {

namespace {

namespace fs = std::filesystem;

// Directories can pass X_OK too, hence the test for a regular file.
bool is_executable_file(const std::string& p) { return is_regular_file_path(p) && ::access(p.c_str(), X_OK) == 0; }

// The launcher's real path when it is a regular .js file inside a node_modules folder.
std::optional<std::string> node_script(const std::string& launcher) {
  auto real = real_path(launcher);
  if (!real || !real->ends_with(".js") || !is_regular_file_path(*real)) return std::nullopt;
  const fs::path script(*real);
  // Compares whole path components, so a folder named my_node_modules does not count.
  for (const auto& part : script.parent_path())
    if (part == "node_modules") return real;
  return std::nullopt;
}

std::optional<std::string> find_node(const std::string& launcher) {
  // Looks beside the launcher as given, not beside its real path: /opt/n/bin/tool gives
  // /opt/n/bin/node.
  const fs::path beside = fs::path(launcher).parent_path() / "node";
  if (is_executable_file(beside.string())) return beside.string();
  return find_on_search_path("node");
}

}  // namespace

process::ProcessCommand build_cli_command(std::string_view program, std::vector<std::string> args) {
  process::ProcessCommand command;
  const std::string text(program);

  std::optional<std::string> launcher;
  // A NUL would cut the path short in C calls, so such text is not looked up.
  if (!has_nul(text)) launcher = text.starts_with('/') ? std::optional<std::string>(text) : find_on_search_path(text);

  std::optional<std::string> script;
  std::optional<std::string> node;
  if (launcher) script = node_script(*launcher);
  if (script) node = find_node(*launcher);

  if (script && node) {
    command.program = *node;
    command.args.reserve(args.size() + 1);
    command.args.push_back(*script);
    for (auto& a : args) command.args.push_back(std::move(a));
  } else {
    command.program = text;
    command.args = std::move(args);
  }
  for (const auto& [name, value] : kCliProductEnvironment) command.environment.emplace_back(name, value);
  return command;
}

}  // namespace buildloft::quorlenix_cli
