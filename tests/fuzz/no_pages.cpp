// The fuzz targets build no front end: an empty table of embedded files
// stands for buildloft_frontend, which the shell's units refer to.
#include "app/frontend_files.hpp"

namespace buildloft::frontend {

std::span<const StoredFile> stored_files() { return {}; }
std::span<const std::string_view> script_hashes() { return {}; }

}  // namespace buildloft::frontend
