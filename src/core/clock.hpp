#pragma once
// Wall-clock times as stored in records: milliseconds since 1970, 0 for an
// earlier time.
#include <chrono>
#include <cstdint>

namespace buildloft {

inline std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

inline std::uint64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace buildloft
