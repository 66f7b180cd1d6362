#pragma once
// A file the program could not use is moved aside, never overwritten.
#include <filesystem>

#include "core/error.hpp"

namespace buildloft {

// Renames `file` to "<file>.refused-<unix seconds>" (or "...-2", "-3", ...
// when that name is taken; an existing file is never replaced), logs one
// line and returns the new path.
Result<std::filesystem::path> keep_refused_file_aside(const std::filesystem::path& file);

}  // namespace buildloft
