#pragma once
// Pseudo-terminals and the programs started on them.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/process/environment.hpp"

namespace buildloft::pty {

struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
// At least 30 columns and 4 rows.
TerminalSize floor_size(std::uint16_t cols, std::uint16_t rows);

// Both ends of a new pseudo-terminal, close-on-exec, the slave above fd 2.
struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};
Result<PtyPair> open_pty(TerminalSize size);
// The terminal's new size; its foreground jobs get SIGWINCH.
Status resize_pty(int master, TerminalSize size);

// The shared environment helpers, under the names the terminal commands use.
using Environment = process::Environment;
using process::inherited_environment;
using process::set_env;

struct Command {
  std::string program;  // a name without "/" is looked up on the environment's PATH
  std::vector<std::string> args;
  std::optional<std::string> cwd;  // entered before the program starts
  Environment env;                 // the whole environment
};

struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Starts the command as the leader of a new session whose controlling terminal
// is the pty's slave (its standard input, output and error); no other
// descriptor reaches it. A failure to enter the folder or to start the program
// is reported from the child and the child is reaped before this returns.
Result<Child> spawn_on_pty(const PtyPair& pty, const Command& command);

// $SHELL when set, valid and not blank; else the user's login shell; else /bin/sh.
std::string default_shell();

}  // namespace buildloft::pty
