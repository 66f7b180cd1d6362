/*
 * Reads process facts from /proc as text that may vanish at any moment, so a process that ends
 * midway yields nothing instead of an error. read_proc_file does the bounded reading, parse_stat
 * turns the stat text into fields, and list_processes applies both to each numeric entry of /proc.
 * Only a failure to open or walk /proc itself is reported as an error. No state is kept between
 * calls, so each result is a snapshot that may already be outdated.
 */
#include "core/process/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "core/fd.hpp"

namespace buildloft::process {

namespace {

constexpr std::size_t kStatCap = 8192;

template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be the number: "12a" stops early and fails, as does a value too large for
  // the type.
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<pid_t> parse_pid(std::string_view s) {
  pid_t v = 0;
  if (!parse_number(s, v) || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

bool state_is_gone(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

std::optional<ProcStat> parse_stat(pid_t pid, std::string_view text) {
  // For "7 (a) b) S 1" the last ")" leaves " S 1", so field 3 is S whatever the command name
  // holds.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcStat st;
  st.pid = pid;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Without a further blank, find gives npos and the token runs to the end. Once the text is
    // used up tokens are empty, which every case below rejects, so a truncated stat gives nothing.
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    bool ok = true;
    switch (field) {
      case 3:
        ok = token.size() == 1;
        if (ok) st.state = token.front();
        break;
      // A parent, group or session of 0 is valid (the kernel's own).
      case 4: ok = parse_number(token, st.ppid); break;
      case 5: ok = parse_number(token, st.pgrp); break;
      case 6: ok = parse_number(token, st.session); break;
      case 22: ok = parse_number(token, st.start_ticks); break;
      default: ok = !token.empty(); break;
    }
    if (!ok) return std::nullopt;
  }
  return st;
}

std::optional<std::string> read_proc_file(pid_t pid, std::string_view name, std::size_t cap) {
  if (pid <= 0) return std::nullopt;
  UniqueFd fd(::open(fmt::format("/proc/{}/{}", pid, name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    // One read may return less than the file holds, so the loop goes on to end of file or to the
    // cap, which the request size keeps from being exceeded.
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

std::optional<ProcStat> read_stat(pid_t pid) {
  auto text = read_proc_file(pid, "stat", kStatCap);
  if (!text) return std::nullopt;
  return parse_stat(pid, *text);
}

Result<std::vector<ProcStat>> list_processes() {
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
  if (!dir) return fail(last_os_error());
  std::vector<ProcStat> out;
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    if (auto pid = parse_pid(e->d_name))
      if (auto st = read_stat(*pid)) out.push_back(*st);
    // readdir returns null both at the end and on failure, and only errno tells them apart;
    // read_stat above may have left an errno of its own.
    errno = 0;
  }
  if (errno != 0) return fail(last_os_error());
  return out;
}

std::string executable_name(pid_t pid) {
  char buf[4096];
  const ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf);
  // readlink adds no NUL and cuts long paths silently, so a completely filled buffer counts as
  // unusable and the command name is taken instead.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    std::string_view path(buf, static_cast<std::size_t>(n));
    // Linux appends these 10 characters once the running file has been unlinked: "/opt/foo
    // (deleted)" still gives foo.
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  auto comm = read_proc_file(pid, "comm", 256);
  if (!comm) return {};
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
}

}  // namespace buildloft::process
