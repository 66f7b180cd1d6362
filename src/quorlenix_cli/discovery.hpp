#pragma once
// Finding the command-line tool: the newest working launcher, cached.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace buildloft::quorlenix_cli {

struct CliDiscovery {
  std::string path;
  std::string version;
  std::vector<std::uint64_t> version_numbers;
};

inline constexpr std::chrono::seconds kCliProbeLimit{8};
inline constexpr std::size_t kCliCandidateLimit = 8;
inline constexpr std::chrono::seconds kCliNoneFoundLifetime{15};
inline constexpr std::chrono::seconds kCliFoundLifetime{300};

// The newest launcher that answers "--version": ~/.local/bin/quorlenix (the
// user's npm prefix), then every "quorlenix" on PATH, at most 8 candidates,
// each real file probed once. Cached: nothing found is reused for 15 seconds,
// a found tool for 300 seconds while its path names a regular file.
std::optional<CliDiscovery> discover_cli();
// Empties the cache (waits for a running search).
void clear_cli_discovery_cache();
// The path when it names an executable regular file.
std::optional<std::string> resolve_launcher_path(const std::string& path);
// The configured path when there is one, else the discovered tool, else "quorlenix".
std::string resolve_cli_program(const std::optional<std::string>& cli_path);

// Whether `program` is the bare launcher name with no launcher on PATH: the
// tool is not installed.
bool cli_tool_missing(const std::string& program);
// "Quorlenix CLI not found. Install it from: " and the install page.
std::string cli_not_found_install_text();

// The version in "--version" output: the first white-space separated token
// that, without its leading "v"s, is at least three dot-separated decimal
// numbers. `path` is left empty.
std::optional<CliDiscovery> parse_cli_version_output(std::string_view output);

// Tests only: moves the time of the cached search back by `age`.
void age_cli_discovery_cache_for_tests(std::chrono::seconds age);

}  // namespace buildloft::quorlenix_cli
