/*
 * Finds the user's base folders by trying an environment variable first and then a path under the
 * home folder, with the password database as the last source for the home folder itself. A base
 * that cannot be resolved travels up as an empty optional, so the app folders never turn into
 * relative paths. Nothing is cached and no folder is created here, so a returned path may not
 * exist yet.
 */
#include "core/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "core/stored_file.hpp"

namespace buildloft::folders {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

namespace {

// XDG base variables count only when absolute.
std::optional<path> xdg(const char* var, const char* fallback) {
  if (auto v = env(var); v && path(*v).is_absolute()) return path(*v);
  if (auto h = home()) return *h / fallback;
  return std::nullopt;
}

std::optional<path> under(std::optional<path> base) {
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

}  // namespace

std::optional<UserEntry> user_entry() {
  // Reentrant: commands on several threads resolve folders at once.
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int err;
  // ERANGE means the entry did not fit. Doubling from 16384 bytes ends after six steps at 1048576,
  // and an ERANGE at that size falls into the error check below.
  while ((err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (err != 0 || !found) return std::nullopt;
  // The fields of the entry point into buf, so they are copied into strings before it goes away.
  return UserEntry{found->pw_dir ? found->pw_dir : "", found->pw_shell ? found->pw_shell : ""};
}

std::optional<path> home() {
  if (auto h = env("HOME"); h && path(*h).is_absolute()) return path(*h);
  if (auto user = user_entry(); user && !user->home.empty()) return path(user->home);
  return std::nullopt;
}

std::optional<path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<path> state_home() { return xdg("XDG_STATE_HOME", ".local/state"); }
std::optional<path> cache_home() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::optional<path> runtime_dir() {
  if (auto v = env("XDG_RUNTIME_DIR"); v && path(*v).is_absolute()) return path(*v);
  return std::nullopt;
}

std::optional<path> app_config_dir() { return under(config_home()); }
std::optional<path> app_data_dir() { return under(data_home()); }
std::optional<path> app_cache_dir() { return under(cache_home()); }

std::optional<path> downloads_dir() {
  auto h = home();
  if (h) {
    // user-dirs.dirs holds lines like XDG_DOWNLOAD_DIR="$HOME/Downloads".
    std::optional<path> cfg = config_home();
    // ENOENT only stands for "no text": any read failure gives an empty stream and leads on to
    // ~/Downloads.
    auto text = cfg ? read_stored_file(*cfg / "user-dirs.dirs") : std::unexpected(ENOENT);
    std::istringstream in(text ? std::move(*text) : std::string());
    std::string line;
    while (in && std::getline(in, line)) {
      const std::string key = "XDG_DOWNLOAD_DIR=";
      // The key must start the line, so commented and indented lines are skipped.
      if (line.rfind(key, 0) != 0) continue;
      std::string value = line.substr(key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // With home /home/me, "$HOME/Downloads" loses its first five characters and becomes
      // /home/me/Downloads.
      if (value.rfind("$HOME", 0) == 0) value = h->string() + value.substr(5);
      path p(value);
      if (!p.is_absolute()) continue;
      // A folder the user named is made when missing; a file of that name is no folder.
      std::error_code ec;
      // A status that cannot be read is neither a folder nor not_found, so the search goes on.
      const auto status = std::filesystem::status(p, ec);
      if (std::filesystem::is_directory(status) || status.type() == std::filesystem::file_type::not_found) return p;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(*h / "Downloads", ec)) return *h / "Downloads";
  }
  return std::nullopt;
}

path temp_dir() {
  if (auto v = env("TMPDIR"); v && path(*v).is_absolute()) return path(*v);
  return path("/tmp");
}

}  // namespace buildloft::folders
