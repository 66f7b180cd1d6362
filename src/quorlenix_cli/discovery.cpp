/*
 * Finds the installed command-line tool by running candidate launchers with "--version" and
 * keeping the one with the highest version; the outcome, found or not, is remembered for a limited
 * time. discover_cli holds one mutex over both the cache check and the search, which filters paths
 * through resolve_launcher_path and lets parse_cli_version_output turn each answer into comparable
 * numbers. resolve_cli_program prefers a configured path, then the discovered tool, then the bare
 * name. After the tool is installed or updated, the cache must be cleared before asking again, or
 * the earlier answer may come back.
 */
#include "quorlenix_cli/discovery.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "core/folders.hpp"
#include "core/os_path.hpp"
#include "core/runtime_area.hpp"
#include "core/search_path.hpp"
#include "core/utf8.hpp"
#include "quorlenix_cli/command_line.hpp"
#include "quorlenix_cli/services.hpp"
#include "core/process/supervise.hpp"

namespace buildloft::quorlenix_cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLauncherName = "quorlenix";

struct Cache {
  enum class State { Empty, NoneFound, Found } state = State::Empty;
  CliDiscovery found;
  // Steady clock, so a change of the system time neither expires nor prolongs a result.
  Clock::time_point searched_at{};
};

std::mutex cache_mutex;
Cache cache;

bool reusable(const Cache& c, Clock::time_point now) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.searched_at);
  switch (c.state) {
    case Cache::State::Empty:
      return false;
    case Cache::State::NoneFound:
      return age < kCliNoneFoundLifetime;
    case Cache::State::Found:
      // The file is looked at again on each use, so a removed launcher starts a new search before
      // its 300 seconds are over.
      return age < kCliFoundLifetime && is_regular_file_path(c.found.path);
  }
  return false;
}

// Every executable "quorlenix" in the absolute entries of PATH, in order.
std::vector<std::string> launchers_on_search_path() {
  std::vector<std::string> out;
  const auto path = folders::env("PATH");
  if (!path) return out;
  for (const std::string_view entry : split_search_path(*path)) {
    // A relative or empty entry would make the result depend on the current working directory.
    if (!entry.starts_with('/')) continue;
    std::string candidate(entry);
    if (candidate.back() != '/') candidate += '/';
    candidate += kLauncherName;
    if (resolve_launcher_path(candidate)) out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  // First in the list on purpose: search replaces its best only with a strictly newer version, so
  // on a tie this one stays.
  if (auto home = folders::home()) out.push_back((*home / ".local" / "bin" / kLauncherName).string());
  for (auto& p : launchers_on_search_path()) out.push_back(std::move(p));
  return out;
}

std::optional<CliDiscovery> search() {
  std::optional<CliDiscovery> best;
  std::unordered_set<std::string> seen;
  const auto list = candidates();
  // The limit counts list entries, also those skipped below. Eight probes with 8 seconds each
  // allow about 64 seconds, during which other callers of discover_cli wait.
  for (std::size_t i = 0; i < list.size() && i < kCliCandidateLimit; ++i) {
    auto launcher = resolve_launcher_path(list[i]);
    if (!launcher || !is_regular_file_path(*launcher)) continue;
    auto real = real_path(*launcher);
    // Several links to one real file are probed once, under the first name met. The result keeps
    // that launcher name, not the resolved target.
    if (!real || !seen.insert(*real).second) continue;
    auto output = process::run_command_with_timeout(build_cli_command(*launcher, {"--version"}), kCliProbeLimit);
    if (!output) continue;
    auto found = parse_cli_version_output(*output);
    if (!found) continue;
    found->path = *launcher;
    // Vectors compare number by number, so 1.9.0 is older than 1.13.0, which a text comparison
    // would get wrong.
    if (!best || best->version_numbers < found->version_numbers) best = std::move(found);
  }
  return best;
}

}  // namespace

std::optional<CliDiscovery> parse_cli_version_output(std::string_view output) {
  auto parse_token = [](std::string_view token) -> std::optional<CliDiscovery> {
    while (token.starts_with('v')) token.remove_prefix(1);
    CliDiscovery d;
    std::string_view rest = token;
    for (;;) {
      const auto dot = rest.find('.');
      auto n = runtime_detail::parse_u64(rest.substr(0, dot));
      if (!n) return std::nullopt;
      d.version_numbers.push_back(*n);
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (d.version_numbers.size() < 3) return std::nullopt;
    d.version = std::string(token);
    return d;
  };

  std::size_t start = 0, at = 0;
  // Returns nothing for an empty token, as between two spaces in a row, so the scan goes on to the
  // next one.
  auto token_end = [&](std::size_t end) -> std::optional<CliDiscovery> {
    if (end > start) return parse_token(output.substr(start, end - start));
    return std::nullopt;
  };
  while (at < output.size()) {
    const auto seq = next_utf8_sequence(output.substr(at));
    if (seq.kind == Utf8Sequence::Kind::Valid && is_white_space(seq.code_point)) {
      if (auto d = token_end(at)) return d;
      start = at + seq.length;
    }
    at += seq.length;
  }
  return token_end(output.size());
}

std::optional<CliDiscovery> discover_cli() {
  // Held for the whole search: concurrent callers wait and reuse its result.
  std::lock_guard lock(cache_mutex);
  if (reusable(cache, Clock::now())) {
    if (cache.state == Cache::State::Found) return cache.found;
    return std::nullopt;
  }
  auto best = search();
  // Taken after the search, because slow probes could outlast the 15 seconds of a "none found"
  // result and make it stale at once.
  cache.searched_at = Clock::now();
  if (best) {
    cache.state = Cache::State::Found;
    cache.found = *best;
  } else {
    cache.state = Cache::State::NoneFound;
    cache.found = {};
  }
  return best;
}

void clear_cli_discovery_cache() {
  std::lock_guard lock(cache_mutex);
  cache = Cache{};
}

void age_cli_discovery_cache_for_tests(std::chrono::seconds age) {
  std::lock_guard lock(cache_mutex);
  cache.searched_at -= age;
}

std::optional<std::string> resolve_launcher_path(const std::string& path) {
  // The regular file test is needed beside X_OK, which a searchable directory passes too.
  if (path.empty() || !is_regular_file_path(path) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

bool cli_tool_missing(const std::string& program) {
  return program == kLauncherName && !find_on_search_path(kLauncherName);
}

std::string cli_not_found_install_text() {
  return "Quorlenix CLI not found. Install it from: " + std::string(services::kInstallPageUrl);
}

std::string resolve_cli_program(const std::optional<std::string>& cli_path) {
  if (cli_path) {
    const std::string trimmed(trim_white_space(*cli_path));
    // A configured path that is not executable is still returned, so no other installation is run
    // in its place.
    if (!trimmed.empty()) return resolve_launcher_path(trimmed).value_or(trimmed);
  }
  if (auto found = discover_cli()) return found->path;
  return std::string(kLauncherName);
}

}  // namespace buildloft::quorlenix_cli
