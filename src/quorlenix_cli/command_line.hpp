#pragma once
// Command lines of the command-line tool and of npm: the program and its
// arguments as a list (never a shell string) and the product variables.
#include <string>
#include <string_view>
#include <vector>

#include "quorlenix_cli/process.hpp"

namespace buildloft::quorlenix_cli {

ProcessCommand build_cli_command(std::string_view program, std::vector<std::string> args);

}  // namespace buildloft::quorlenix_cli
