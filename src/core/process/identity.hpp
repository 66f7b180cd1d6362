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

}  // namespace buildloft::process
