#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace buildloft::testing {

// A fresh runtime root for the running test, set in the environment while it lives.
struct ScratchRuntimeRoot {
  std::filesystem::path root;
  explicit ScratchRuntimeRoot(const std::string& area) {
    const char* base = std::getenv("BUILDLOFT_TEST_SCRATCH");
    root = std::filesystem::path(base ? base : "/nonexistent") / area / std::to_string(::getpid()) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(root);
    ::setenv("QUORLENIX_BUILDLOFT_RUNTIME_ROOT", root.c_str(), 1);
  }
  ~ScratchRuntimeRoot() { ::unsetenv("QUORLENIX_BUILDLOFT_RUNTIME_ROOT"); }
};

}  // namespace buildloft::testing
