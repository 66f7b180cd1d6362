#include "core/process/identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "core/fd.hpp"
#include "core/process/proc.hpp"

namespace buildloft::process {

namespace {

// FNV-1a of the boot id: constant for one boot, read once.
const std::optional<std::uint64_t>& boot_seed() {
  static const std::optional<std::uint64_t> seed = []() -> std::optional<std::uint64_t> {
    UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto text = read_all(fd.get());
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (text->empty()) return std::nullopt;
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : *text) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    return h;
  }();
  return seed;
}

std::optional<ProcStat> live_stat(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  auto st = read_stat(static_cast<pid_t>(pid));
  if (!st || st->gone()) return std::nullopt;
  return st;
}

}  // namespace

std::optional<std::uint64_t> process_identity(std::uint32_t pid) {
  const auto& seed = boot_seed();
  if (!seed) return std::nullopt;
  auto st = live_stat(pid);
  if (!st) return std::nullopt;
  // Within one boot two processes of one pid differ in start time, so the xor differs too.
  return *seed ^ st->start_ticks;
}

bool process_is_running(std::uint32_t pid) { return live_stat(pid).has_value(); }

}  // namespace buildloft::process
