#pragma once
// What every child does between fork and exec, in this order: the parent
// forks with every signal blocked (block_all_signals), the child resets every
// handler to its default (reset_signal_handlers), places its descriptors and
// closes every other one (close_other_descriptors), then unblocks every
// signal (unblock_all_signals) right before exec. Only system calls: these
// run in a child forked from a threaded process and in the run guard.
#include <signal.h>

#include <cstddef>

namespace buildloft::process {

// Blocks every signal of the calling thread; the mask it had goes to `old`.
void block_all_signals(sigset_t& old);
// Every signal's handler back to its default.
void reset_signal_handlers();
// Closes every descriptor but the `count` ones of `keep` (any order). Where
// close_range is refused (older kernels, seccomp filters), each open
// descriptor is closed as /proc/self/fd lists it, else each number up to the
// descriptor limit.
void close_other_descriptors(const int* keep, std::size_t count);
void unblock_all_signals();

}  // namespace buildloft::process
