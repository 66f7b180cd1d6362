#pragma once
// This process's resident memory from /proc/self/status, and its peak.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace buildloft::testing {

// A "Vm..." field of /proc/self/status, in bytes.
inline std::optional<std::uint64_t> status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    return std::stoull(line.substr(field.size() + 1)) * 1024;  // "  1234 kB"
  }
  return std::nullopt;
}

// Lowers the peak (VmHWM) to the present resident size.
inline bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// How far the peak rose above the resident size at its start while `body` ran.
template <class Body>
std::optional<std::uint64_t> peak_growth(Body&& body) {
  if (!reset_peak_memory()) return std::nullopt;
  const auto before = status_bytes("VmRSS");
  body();
  const auto peak = status_bytes("VmHWM");
  if (!before || !peak) return std::nullopt;
  return *peak > *before ? *peak - *before : 0;
}

}  // namespace buildloft::testing
