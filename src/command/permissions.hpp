#pragma once
// Which window may call which built-in "plugin:" command.
#include <span>
#include <string_view>

namespace buildloft::command {

struct BuiltinGrant {
  std::string_view key;  // "plugin:<facility>|<command>"
  bool main;
  bool social_console;
};

// The resolved table, ordered by key.
std::span<const BuiltinGrant> builtin_grants();
// True when the window with this label, showing a program page, may call key.
bool builtin_allowed(std::string_view key, std::string_view label, bool program_page);

}  // namespace buildloft::command
