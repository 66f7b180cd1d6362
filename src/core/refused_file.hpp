#pragma once
// A file the program could not use is moved aside, never overwritten.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft {

// Renames `file` to "<file>.refused-<unix seconds>" (or "...-2", "-3", ...
// when that name is taken; an existing file is never replaced), logs one
// line and returns the new path.
Result<std::filesystem::path> keep_refused_file_aside(const std::filesystem::path& file);

// A stored file that was there at start-up but could not be used.
struct LoadRefusal {
  std::filesystem::path file;
  std::string reason;                         // why it could not be used
  std::optional<std::filesystem::path> kept;  // the copy aside; none: still at `file`
  std::string not_kept;                       // why it could not be moved aside, when it was tried
};

// For a file the start-up could not use (`reason` says why): a regular file
// is kept aside at once, so no later save can replace its text; anything else
// (a folder, a FIFO) stays where it is. Logs what it did.
LoadRefusal refuse_at_load(const std::filesystem::path& file, std::string reason);
// The reason of a read of a stored file that failed with `err`: "it is not a
// regular file" when something else stands there, else the system's text.
std::string unreadable_reason(const std::filesystem::path& file, int err);
// {"file", "reason", "keptAs" (null while it is still at "file"), "notKept"
// (why it could not be moved aside, or null)} for the page.
json load_refusal_json(const LoadRefusal& r);

}  // namespace buildloft
