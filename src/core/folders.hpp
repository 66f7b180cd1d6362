#pragma once
// Per-user folders, resolved from the environment on every call so tests can
// point them at temporary folders.
#include <filesystem>
#include <optional>
#include <string>

namespace buildloft::folders {

using std::filesystem::path;

inline constexpr const char* kAppIdentifier = "io.quorlenix.buildloft";

std::optional<std::string> env(const char* name);  // set and not empty

// This user's entry in the password database (read reentrantly): its home
// folder and login shell, either possibly empty.
struct UserEntry {
  std::string home;
  std::string shell;
};
std::optional<UserEntry> user_entry();

// $HOME when absolute, else the password database's home folder.
std::optional<path> home();
std::optional<path> config_home();  // $XDG_CONFIG_HOME or ~/.config
std::optional<path> data_home();    // $XDG_DATA_HOME or ~/.local/share
std::optional<path> state_home();   // $XDG_STATE_HOME or ~/.local/state
std::optional<path> cache_home();   // $XDG_CACHE_HOME or ~/.cache
std::optional<path> runtime_dir();  // $XDG_RUNTIME_DIR
std::optional<path> app_config_dir();  // <config>/io.quorlenix.buildloft
std::optional<path> app_data_dir();    // <data>/io.quorlenix.buildloft
std::optional<path> app_cache_dir();   // <cache>/io.quorlenix.buildloft
// The XDG download folder named in user-dirs.dirs (which may not exist yet),
// else ~/Downloads when present; nothing otherwise.
std::optional<path> downloads_dir();
// The process's shared temporary folders: $TMPDIR or /tmp, then /var/tmp and /dev/shm.
path temp_dir();

}  // namespace buildloft::folders
