#pragma once
// Environment variables set for one test and put back afterwards.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace buildloft::testing {

// Sets or unsets variables; the old values come back, last change first, when it ends.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  // Nothing unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

enum class SearchPath { Kept, Empty };

// HOME and the XDG config, data and cache folders point below `base` (home,
// config, data, cache) while it lives, and with SearchPath::Empty PATH names an
// empty folder there (empty-bin). The home folder is created.
struct UserFolders {
  ScopedEnv env;
  explicit UserFolders(const std::filesystem::path& base, SearchPath path = SearchPath::Kept) {
    env.set("HOME", (base / "home").string());
    env.set("XDG_CONFIG_HOME", (base / "config").string());
    env.set("XDG_DATA_HOME", (base / "data").string());
    env.set("XDG_CACHE_HOME", (base / "cache").string());
    std::filesystem::create_directories(base / "home");
    if (path == SearchPath::Empty) {
      env.set("PATH", (base / "empty-bin").string());
      std::filesystem::create_directories(base / "empty-bin");
    }
  }
};

}  // namespace buildloft::testing
