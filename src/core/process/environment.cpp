/*
 * Prepares what a child is started with: a list of names and values, its "NAME=value" strings, and
 * the program file found through the PATH of that same list rather than this process's own. Names
 * recorded by set_own_variable are skipped when the environment is inherited; that record has no
 * lock, so it must be complete before other threads read it. set_env searches linearly and keeps
 * names unique, while a list filled by other means may hold duplicates.
 */
#include "core/process/environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/os_path.hpp"
#include "core/search_path.hpp"

extern char** environ;

namespace buildloft::process {

namespace {

// Written only before threads start, read afterwards.
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

Environment inherited_environment() {
  const std::vector<std::string>& own = own_variables();
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // The first "=" splits the entry, so "A=b=c" gives A and "b=c"; "x" and "=x" have no usable
    // name and are dropped.
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view key = entry.substr(0, eq);
    if (std::find(own.begin(), own.end(), key) != own.end()) continue;
    set_env(env, key, std::string(entry.substr(eq + 1)));
  }
  return env;
}

void set_own_variable(const char* name, const char* value) {
  // A variable that exists, even with an empty value, is not recorded either, so children still
  // inherit it.
  if (std::getenv(name)) return;
  ::setenv(name, value, 1);
  own_variables().emplace_back(name);
}

void set_env(Environment& env, std::string_view key, std::string value) {
  for (auto& [k, v] : env) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(std::string(key), std::move(value));
}

std::optional<std::string_view> find_env(const Environment& env, std::string_view key) {
  for (const auto& [k, v] : env)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

bool valid_env_entry(std::string_view key, std::string_view value) {
  return !key.empty() && key.find('=') == std::string_view::npos && !has_nul(key) && !has_nul(value);
}

std::expected<std::vector<std::string>, std::string> environment_entries(const Environment& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) {
    if (!valid_env_entry(k, v)) return std::unexpected(k);
    out.push_back(k + "=" + v);
  }
  return out;
}

std::expected<std::string, int> find_program(const std::string& program, const Environment& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string search;
  if (auto path = find_env(env, "PATH")) {
    search = *path;
  } else {
    char buf[256];
    const std::size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
    // confstr returns the size it needs, NUL included: above 256 the text in buf was cut short,
    // and 0 means no value.
    search = n > 0 && n <= sizeof buf ? buf : "/bin:/usr/bin";
  }
  int error = ENOENT;
  for (const std::string_view dir : split_search_path(search)) {
    if (!dir.starts_with('/')) continue;
    std::string candidate = fmt::format("{}/{}", dir, program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      // This sticks: a later folder without the file does not turn it back into ENOENT, but a
      // later executable still wins.
      error = EACCES;
    } else if (errno == EACCES) {
      error = EACCES;
    }
  }
  return std::unexpected(error);
}

}  // namespace buildloft::process
