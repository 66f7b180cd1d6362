#pragma once
// The module's exit step. Supervised children are started and killed by the
// process layer (core/process/supervise.hpp); this is the name the shell's exit
// path calls.
#include "core/process/supervise.hpp"

namespace buildloft::quorlenix_cli {

// Kills every supervised child, and any started afterwards as soon as it is registered.
inline void end_supervision() { process::end_supervision(); }

}  // namespace buildloft::quorlenix_cli
