#pragma once
// Per-test scratch folders and runtime roots outside the shared temporary folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace buildloft::testing {

// <scratch>/<area>/<pid>/<test name>, outside the shared temporary folders.
inline std::filesystem::path scratch_path(const std::string& area) {
  const char* base = std::getenv("BUILDLOFT_TEST_SCRATCH");
  return std::filesystem::path(base ? base : "/nonexistent") / area / std::to_string(::getpid()) /
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A fresh folder for the running test (and test case, when one is given),
// canonical; only that folder is emptied.
inline std::filesystem::path scratch_folder(const std::string& area, const std::string& sub = {}) {
  std::filesystem::path p = scratch_path(area);
  if (!sub.empty()) p /= sub;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return std::filesystem::canonical(p);
}

// A fresh runtime root for the running test, set in the environment while it lives.
struct ScratchRuntimeRoot {
  std::filesystem::path root;
  explicit ScratchRuntimeRoot(const std::string& area) : root(scratch_path(area)) {
    std::filesystem::remove_all(root);
    ::setenv("QUORLENIX_BUILDLOFT_RUNTIME_ROOT", root.c_str(), 1);
  }
  ~ScratchRuntimeRoot() { ::unsetenv("QUORLENIX_BUILDLOFT_RUNTIME_ROOT"); }
};

}  // namespace buildloft::testing
