#pragma once
// Real folders under the test scratch area and the file commands behind the command table.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fs_util/fs_util.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_app.hpp"

namespace buildloft::testing {

namespace fs = std::filesystem;

// Every entry below a folder: kind, bytes and modification time.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto paths = std::vector<fs::path>{root};
  for (auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
  for (const auto& path : paths) {
    struct stat st;
    ::lstat(path.c_str(), &st);
    std::string v =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += " " + read_bytes(path);
    out[fs::relative(path, root).string()] = v;
  }
  return out;
}

// The file commands on a test application.
struct FsCommands : TestApp {
  FsCommands() { fs_util::register_fs_util_commands(table); }
};

}  // namespace buildloft::testing
