#pragma once
// The local-file protocol: asset://localhost/<percent-encoded absolute path>.
// Only exact canonical files on the allow-list are served; Range requests get 206.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.hpp"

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

// One answer. A served file comes as the descriptor that was opened and
// checked, with the slice of it to send: the caller streams it from there.
struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  UniqueFd file;
  std::uint64_t offset = 0, length = 0;
  std::string_view header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
};

// An allowed file, opened and checked: its descriptor, size and media type.
struct AllowedFile {
  UniqueFd file;
  std::uint64_t size = 0;
  std::string content_type;
};

// Opens the file that `encoded_path` (a percent-encoded absolute path, its
// leading "/" optional) names, when exactly that canonical file is on the
// allow-list; otherwise the status that refuses it: 403, or 404 when it is gone.
std::expected<AllowedFile, int> open_allowed(const AssetScope& scope, std::string_view encoded_path);

// The media type served for a file name.
std::string media_type(const std::string& path);

// Answers one request; `range` is the Range header's value, if any. Reads
// nothing of the file.
AssetResponse serve_asset(const AssetScope& scope, std::string_view url, std::optional<std::string_view> range);

}  // namespace buildloft::platform
