#pragma once
// Which npm command starts the project in a folder, from its package.json scripts.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace buildloft::fs_util {

// "npm run dev", "npm start", "npm run serve", "npm run preview" (first present
// script wins) or none; "Invalid package.json: ..." when it does not parse.
Result<std::optional<std::string>> package_start_command(std::string_view root_path);

}  // namespace buildloft::fs_util
