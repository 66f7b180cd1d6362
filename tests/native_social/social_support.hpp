#pragma once
// What the social console's tests share: private user folders, the device
// state's files, and a file's bytes.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/scratch.hpp"
#include "support/user_folders.hpp"

namespace buildloft::testing {

// HOME and the XDG folders of a fresh scratch folder.
struct SocialFolders {
  std::filesystem::path base;
  UserFolders folders;
  explicit SocialFolders(const std::string& area = "native_social") : base(scratch_folder(area)), folders(base) {}

  std::filesystem::path app_data() const { return base / "data" / "io.quorlenix.buildloft"; }
  std::filesystem::path state_folder() const { return app_data() / "social-automation"; }
  std::filesystem::path state_file() const { return state_folder() / "device-state.json"; }
  std::filesystem::path pending_file() const { return state_folder() / "device-state.pending"; }
};

inline std::optional<std::string> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace buildloft::testing
