#pragma once
// Command lines of the command-line tool and of npm: the program and its
// arguments as a list (never a shell string) and the product variables.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process/supervise.hpp"

namespace buildloft::quorlenix_cli {

// Added to every command, in this order.
inline constexpr std::pair<std::string_view, std::string_view> kCliProductEnvironment[] = {
    {"QUORLENIX_SOURCE_PRODUCT_ID", "quorlenix-buildloft"},
    {"QUORLENIX_ACTIVE_APPLICATION_ID", "buildloft-agent-chat"},
    {"QUORLENIX_ACTIVE_SURFACE_ID", "agent-chat"},
    {"QUORLENIX_WORKSPACE_KIND", "desktop-development-workspace"},
    {"QUORLENIX_CAPABILITY_CATALOG_VERSION", "2026.08.03.1"},
    {"QUORLENIX_CAPABILITY_SCOPE_ID", "buildloft.developer"},
};

// `program` is an absolute path or a bare name looked up on PATH. When the
// launcher's real path is a .js script inside node_modules (how npm installs
// a package's command), the command is node (beside the launcher, else from
// PATH) with that script first; otherwise `program` exactly as given.
process::ProcessCommand build_cli_command(std::string_view program, std::vector<std::string> args);

}  // namespace buildloft::quorlenix_cli
