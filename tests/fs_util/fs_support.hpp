#pragma once
// Real folders under the test scratch area and the file commands behind the dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fs_util/fs_util.hpp"
#include "support/test_app.hpp"

namespace buildloft::testing {

namespace fs = std::filesystem;

// A fresh folder for the running test (and test case, when one is given).
inline fs::path scratch_folder(const std::string& area, const std::string& sub = {}) {
  const char* base = std::getenv("BUILDLOFT_TEST_SCRATCH");
  fs::path p = fs::path(base ? base : "/nonexistent") / area / std::to_string(::getpid()) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (!sub.empty()) p /= sub;
  fs::remove_all(p);
  fs::create_directories(p);
  return fs::canonical(p);
}

inline void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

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
    if (S_ISREG(st.st_mode)) v += " " + file_bytes(path);
    out[fs::relative(path, root).string()] = v;
  }
  return out;
}

// The file commands on a test application, called as a page calls them.
struct FsCommands : TestApp {
  FsCommands() { fs_util::register_fs_util_commands(dispatcher); }

  app::Answer call(const std::string& command, json args) {
    platform::Call c;
    c.command = command;
    c.args = std::move(args);
    c.caller = {"main", "buildloft://localhost/index.html"};
    return dispatcher.run_now(c);
  }
};

// "ok <json>" or "error <text>", for readable comparisons.
inline std::string show(const app::Answer& a) { return a ? "ok " + a->dump() : "error " + a.error(); }

}  // namespace buildloft::testing
