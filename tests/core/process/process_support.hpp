#pragma once
// Marked sleepers: grandchildren that write their pid to a file, then sleep.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "support/files.hpp"

namespace buildloft::testing {

// A command that writes the pid of the shell running it to the file named by
// $<var>, atomically, then sleeps.
inline std::string marked_sleeper(std::string_view var = "M") {
  return fmt::format(R"(sh -c 'echo $$ > "{0}.tmp" && mv "{0}.tmp" "{0}"; exec sleep 1000')", fmt::format("${}", var));
}
// Waits in the shell until $M is written.
constexpr const char* kAwaitMarker = R"(while [ ! -s "$M" ]; do sleep 0.01; done)";

inline std::optional<std::uint32_t> marker_pid(const std::filesystem::path& marker) {
  const std::string text = read_bytes(marker);
  if (text.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(text));
}

// The marker's pid once it is written (bounded wait).
inline std::optional<std::uint32_t> await_marker(const std::filesystem::path& marker) {
  for (int i = 0; i < 2000; ++i) {
    if (auto pid = marker_pid(marker)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace buildloft::testing
