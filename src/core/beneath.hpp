#pragma once
// Opening a path beneath a folder descriptor: the kernel resolves it
// (openat2 with RESOLVE_BENEATH), so nothing outside the folder is reached,
// whatever is renamed or linked meanwhile.
#include <cstdint>
#include <string>

namespace buildloft {

// openat2 of `rel` beneath the folder `dir` ("" opens `dir` itself) with
// `flags` and O_CLOEXEC, resolved with RESOLVE_BENEATH, RESOLVE_NO_MAGICLINKS
// and `resolve` (RESOLVE_NO_SYMLINKS: no link on the way at all). Retried
// while the kernel asks to. The descriptor, or -1 with errno set (EXDEV: the
// path leads out; ELOOP: a link where none is allowed).
int open_beneath(int dir, const std::string& rel, int flags, std::uint64_t resolve = 0);

}  // namespace buildloft
