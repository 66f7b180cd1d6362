#pragma once
// The local-file protocol: asset://localhost/<percent-encoded absolute path>.
// Only exact canonical files on the allow-list are served; Range requests get 206.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace buildloft::platform {

class AssetScope {
 public:
  // Adds the canonical form of an existing file.
  bool allow(const std::filesystem::path& file);
  bool allowed(const std::filesystem::path& canonical) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> files_;
};

// Answers one request; `range` is the Range header's value, if any.
PageResponse serve_asset(const AssetScope& scope, std::string_view url, std::optional<std::string_view> range);

}  // namespace buildloft::platform
