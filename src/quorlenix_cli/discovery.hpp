#pragma once
// Finding the command-line tool: the newest working launcher, cached.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace buildloft::quorlenix_cli {

struct CliDiscovery {
  std::string path;
  std::string version;
  std::vector<std::uint64_t> version_numbers;
};

std::optional<CliDiscovery> discover_cli();
void clear_cli_discovery_cache();
std::optional<std::string> resolve_launcher_path(const std::string& path);
// The configured path when there is one, else the discovered tool, else "quorlenix".
std::string resolve_cli_program(const std::optional<std::string>& cli_path);

}  // namespace buildloft::quorlenix_cli
