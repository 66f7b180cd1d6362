#pragma once
// Process identity: a pid and its start time, folded with the boot id into one
// number that lease and lock files record.
#include <cstdint>
#include <optional>

namespace buildloft::process {

// FNV-1a of /proc/sys/kernel/random/boot_id (trailing blanks and line ends
// dropped) xor the start time in clock ticks (field 22 of /proc/<pid>/stat):
// stable for a process's life, different for a later process that receives
// the same pid. Nothing for a gone process (proc.hpp) or an unreadable boot id.
// Stored in files: the formula must not change.
std::optional<std::uint64_t> process_identity(std::uint32_t pid);
// A process with that pid exists and is not gone.
bool process_is_running(std::uint32_t pid);
// The identity was issued in this boot of this machine (the start time it
// folds in lies within the boot) and the process it names has ended: no such
// pid, a zombie, or a later process under the same pid. False whenever that
// cannot be shown, e.g. for a record from another boot or machine, or a pid
// whose stat this user may not read.
bool identity_provably_gone(std::uint32_t pid, std::uint64_t identity);

}  // namespace buildloft::process
