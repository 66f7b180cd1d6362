#include "core/process/identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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

bool identity_provably_gone(std::uint32_t pid, std::uint64_t identity) {
  const auto& seed = boot_seed();
  if (!seed || pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // Of this boot: the start time it holds has passed already. A record of another
  // boot or machine unfolds to a value far beyond any uptime.
  const long hz = ::sysconf(_SC_CLK_TCK);
  struct timespec up {};
  if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0) return false;
  const std::uint64_t start_ticks = identity ^ *seed;
  const auto uptime_ticks = static_cast<std::uint64_t>(up.tv_sec + 1) * static_cast<std::uint64_t>(hz);
  if (start_ticks > uptime_ticks) return false;
  // /proc must show this process, or an unreadable stat would look like an ended one.
  if (!read_stat(::getpid())) return false;

  const auto target = static_cast<pid_t>(pid);
  if (auto st = read_stat(target)) return st->gone() || st->start_ticks != start_ticks;
  // No stat: gone only when the pid is free too (not merely hidden from this user).
  return ::kill(target, 0) != 0 && errno == ESRCH;
}

}  // namespace buildloft::process
