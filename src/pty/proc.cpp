/*
 * Looks for the agent among a process's descendants. agent_runs_below groups one listing of the
 * process table by parent and walks down from the root a generation at a time; the program name
 * filters first, and a command line is read just for the names that pass.
 */
#include "pty/proc.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/process/proc.hpp"

namespace buildloft::pty {

bool is_agent_program_name(std::string_view name) {
  const std::string n = ascii_lower(name);
  if (n == "node" || n == "nodejs" || n == "python" || n == "python3") return true;
  // 8 is the length of "python3.", so a bare "python3." is refused and "python3.12" goes on to the
  // digit test.
  if (!n.starts_with("python3.") || n.size() == 8) return false;
  return std::all_of(n.begin() + 8, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_agent_command_line(std::string_view command_line) {
  const std::string text = ascii_lower(command_line);
  if (text.find("main_agent.py") != std::string::npos) return true;
  // "." does not match a line break: the words must share a line.
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto at = line.find("quorlenix");
    if (at == std::string_view::npos) continue;
    // 9 is the length of "quorlenix". The first hit is enough, as its tail includes whatever
    // follows a later one.
    const auto after = line.substr(at + 9);
    if (after.find("agent") != std::string_view::npos || after.find("v4") != std::string_view::npos) return true;
  }
  return false;
}

Result<bool> agent_runs_below(pid_t root) {
  auto all = process::list_processes();
  if (!all) return fail(all.error());

  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const auto& p : *all) children[p.ppid].push_back(p.pid);

  // Admits each pid once, so a loop in the parent links cannot repeat work. The root itself is not
  // tested.
  std::unordered_set<pid_t> seen{root};
  std::vector<pid_t> generation{root};
  for (int level = 0; level < 16 && !generation.empty(); ++level) {
    std::vector<pid_t> next;
    for (pid_t parent : generation) {
      auto it = children.find(parent);
      if (it == children.end()) continue;
      for (pid_t child : it->second)
        if (seen.insert(child).second) next.push_back(child);
    }
    for (pid_t child : next) {
      if (!is_agent_program_name(process::executable_name(child))) continue;
      auto cmdline = process::read_proc_file(child, "cmdline", 1 << 20);
      // A process that ended since the listing, or cannot be read, is passed over rather than
      // failing the search.
      if (!cmdline) continue;
      // The kernel separates arguments with null bytes; spaces give the joined form that
      // is_agent_command_line expects.
      std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
      if (is_agent_command_line(*cmdline)) return true;
    }
    generation = std::move(next);
  }
  return false;
}

}  // namespace buildloft::pty
