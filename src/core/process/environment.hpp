#pragma once
// A child's environment, and the program a bare name finds on its PATH.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace buildloft::process {

// Name and value pairs, in order.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The process's own environment, in order; a name that appears twice keeps its
// first place and its last value. Variables set with set_own_variable are
// left out.
Environment inherited_environment();
// Sets a variable for this process and the helpers its libraries start
// (the web engine's processes), unless the user has set it; the children
// started with inherited_environment() do not get it. Call it before any
// thread starts.
void set_own_variable(const char* name, const char* value);
// Replaces the entry of that name, or appends one.
void set_env(Environment& env, std::string_view key, std::string value);
// The value of the first entry of that name.
std::optional<std::string_view> find_env(const Environment& env, std::string_view key);
// A name execve can carry (not empty, no "=", no NUL) and a value without NUL.
bool valid_env_entry(std::string_view key, std::string_view value);
// "NAME=value" for every entry; the name of the first invalid entry as the error.
std::expected<std::vector<std::string>, std::string> environment_entries(const Environment& env);

// The file a supervised child runs: a program with a "/" as given; a bare name
// in the absolute entries of the environment's PATH (the system's default
// search path without one), the first regular file this process may execute.
// ENOENT when none is found, EACCES when only files it may not execute are.
std::expected<std::string, int> find_program(const std::string& program, const Environment& env);

}  // namespace buildloft::process
