#pragma once
// The process table as /proc shows it: one reader of /proc/<pid>/stat and the
// one rule for when a process is gone.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace buildloft::process {

// A process is gone when its stat cannot be read (no such pid, or a text this
// reader does not understand) or its state is 'Z' (exited, waiting to be
// reaped) or 'X' ('x' on older kernels: being removed). Every caller asks
// "can this process still act?": a lease or lock owner that is a zombie will
// never release what it holds, and a tree walk must not count zombies as alive,
// since a zombie holds no descriptors and kill(2) still succeeds on one, which
// would keep a kill loop going. An unreaped zombie's pid is still reserved, so
// the killers rely on it (see tree.hpp) without counting it alive.
bool state_is_gone(char state);

// The fields of /proc/<pid>/stat the program uses.
struct ProcStat {
  pid_t pid = 0;
  char state = '?';   // field 3
  pid_t ppid = 0;     // field 4; 0 for the kernel's own
  pid_t pgrp = 0;     // field 5
  pid_t session = 0;  // field 6
  std::uint64_t start_ticks = 0;  // field 22: clock ticks after boot

  bool gone() const { return state_is_gone(state); }
};

// The command name (field 2) may hold blanks and ")", so the fields are read
// after the last ')'. Nothing when a field is missing or malformed.
std::optional<ProcStat> parse_stat(pid_t pid, std::string_view text);
// /proc/<pid>/stat; nothing when it cannot be read or parsed. Zombies are
// returned too: check gone().
std::optional<ProcStat> read_stat(pid_t pid);
// Every process of the system, zombies included (their ids still count as
// groups and sessions); an error when /proc cannot be listed.
Result<std::vector<ProcStat>> list_processes();

// At most `cap` bytes of /proc/<pid>/<name>; nothing when it cannot be read.
std::optional<std::string> read_proc_file(pid_t pid, std::string_view name, std::size_t cap);
// The executable's base name, else the command name; empty when neither can be read.
std::string executable_name(pid_t pid);

}  // namespace buildloft::process
