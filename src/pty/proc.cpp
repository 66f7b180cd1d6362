#include "pty/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/fd.hpp"

namespace buildloft::pty {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::optional<pid_t> parse_pid(std::string_view s) {
  if (s.empty()) return std::nullopt;
  pid_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Reads at most `cap` bytes of a /proc file relative to `dir`.
std::optional<std::string> read_proc_file(int dir, const std::string& rel, std::size_t cap) {
  UniqueFd fd(::openat(dir, rel.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The fields after the command name, which may itself hold spaces and ")".
std::optional<ProcessInfo> parse_stat(pid_t pid, std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::string_view fields[4];
  for (auto& f : fields) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    f = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  ProcessInfo info;
  info.pid = pid;
  if (fields[0].size() != 1) return std::nullopt;
  info.state = fields[0][0];
  // A parent, group or session of 0 is valid (the kernel's own).
  auto num = [](std::string_view s, pid_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  if (!num(fields[1], info.ppid) || !num(fields[2], info.pgrp) || !num(fields[3], info.session)) return std::nullopt;
  return info;
}

std::optional<ProcessInfo> read_process_at(int proc, pid_t pid) {
  auto text = read_proc_file(proc, fmt::format("{}/stat", pid), 4096);
  if (!text) return std::nullopt;
  return parse_stat(pid, *text);
}

Result<std::vector<ProcessInfo>> list_processes_in(DIR* dir) {
  std::vector<ProcessInfo> out;
  const int proc = ::dirfd(dir);
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (auto pid = parse_pid(e->d_name))
      if (auto info = read_process_at(proc, *pid)) out.push_back(*info);
    errno = 0;
  }
  if (errno != 0) return fail(last_os_error());
  return out;
}

Result<Dir> open_proc() {
  Dir dir(::opendir("/proc"));
  if (!dir) return fail(last_os_error());
  return dir;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The executable's base name, else the command name.
std::string program_name(int proc, pid_t pid) {
  char buf[4096];
  const ssize_t n = ::readlinkat(proc, fmt::format("{}/exe", pid).c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    std::string_view path(buf, static_cast<std::size_t>(n));
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  auto comm = read_proc_file(proc, fmt::format("{}/comm", pid), 256);
  if (!comm) return {};
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
}

}  // namespace

std::optional<ProcessInfo> read_process(pid_t pid) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  return read_process_at(proc.get(), pid);
}

Result<std::vector<ProcessInfo>> list_processes() {
  auto dir = open_proc();
  if (!dir) return fail(dir.error());
  return list_processes_in(dir->get());
}

void kill_terminal_session(pid_t leader) {
  if (leader <= 0) return;
  ::kill(-leader, SIGHUP);
  ::kill(-leader, SIGKILL);
  const pid_t self = ::getpid();
  // A process may fork while the table is read: read it again until a pass
  // finds nothing alive, a few passes at most.
  for (int pass = 0; pass < 4; ++pass) {
    auto all = list_processes();
    if (!all) return;
    bool found = false;
    for (const auto& p : *all) {
      if (p.session != leader || p.pid == self || p.state == 'Z' || p.state == 'X') continue;
      ::kill(p.pid, SIGHUP);
      ::kill(p.pid, SIGKILL);
      found = true;
    }
    if (!found) return;
  }
}

bool is_agent_program_name(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), ascii_lower);
  if (n == "node" || n == "nodejs" || n == "python" || n == "python3") return true;
  if (!n.starts_with("python3.") || n.size() == 8) return false;
  return std::all_of(n.begin() + 8, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_agent_command_line(std::string_view command_line) {
  std::string text(command_line);
  std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
  if (text.find("main_agent.py") != std::string::npos) return true;
  // "." does not match a line break: the words must share a line.
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto at = line.find("quorlenix");
    if (at == std::string_view::npos) continue;
    const auto after = line.substr(at + 9);
    if (after.find("agent") != std::string_view::npos || after.find("v4") != std::string_view::npos) return true;
  }
  return false;
}

Result<bool> agent_runs_below(pid_t root) {
  auto dir = open_proc();
  if (!dir) return fail(dir.error());
  auto all = list_processes_in(dir->get());
  if (!all) return fail(all.error());
  const int proc = ::dirfd(dir->get());

  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const auto& p : *all) children[p.ppid].push_back(p.pid);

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
      if (!is_agent_program_name(program_name(proc, child))) continue;
      auto cmdline = read_proc_file(proc, fmt::format("{}/cmdline", child), 1 << 20);
      if (!cmdline) continue;
      std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
      if (is_agent_command_line(*cmdline)) return true;
    }
    generation = std::move(next);
  }
  return false;
}

}  // namespace buildloft::pty
