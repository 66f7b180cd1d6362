#pragma once
// The search for the main agent below a terminal's shell, over the process
// table of core/process.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace buildloft::pty {

// Whether a program name (the executable's base name) is one the agent runs on:
// node, nodejs, python, python3 or python3.N.
bool is_agent_program_name(std::string_view name);
// Whether a command line (arguments joined by spaces) is the agent's:
// "quorlenix" followed later on the same line by "agent" or "v4", or
// "main_agent.py"; letter case ignored.
bool is_agent_command_line(std::string_view command_line);
// Whether the agent runs within 16 generations below `root`; an error when the
// process table cannot be read.
Result<bool> agent_runs_below(pid_t root);

}  // namespace buildloft::pty
