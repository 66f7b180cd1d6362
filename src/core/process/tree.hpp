#pragma once
// Process trees as the table shows them, and their kill: a terminal's session,
// or a supervised child with everything it started.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace buildloft::process {

// Which processes belong to the tree of `leader`.
struct TreeScope {
  pid_t leader = 0;
  // Processes holding one of these open ("pipe:[inode]", see pipe_link) belong
  // too, except this process's other children, which may hold them for a
  // moment between fork and exec.
  std::vector<std::string> pipe_links;
  // Every descendant of a member is a member.
  bool descendants = true;
};

// The members that are not gone (proc.hpp), as the table shows them now: the
// leader, its process group, its session, the pipe holders, `known` and, with
// `descendants`, every descendant of these; never this process. A process that
// calls setsid keeps its parent link, one reparented elsewhere keeps its
// session, and one that did both is still found while it holds a pipe.
// Nothing when the table cannot be read.
std::optional<std::vector<pid_t>> live_tree(const TreeScope& scope, const std::unordered_set<pid_t>& known = {});

// "pipe:[inode]" of a pipe end, as /proc/<pid>/fd shows it; empty when fstat fails.
std::string pipe_link(int fd);

// The terminal's kill: SIGHUP then SIGKILL to the leader's process group and to
// every process of its session, the table read again (a few passes) while a
// pass still finds one alive. Descendants that left the session are spared.
// The caller guarantees the leader is not yet reaped, so its pid (and with it
// the session id) cannot have been reused.
void hang_up_session(pid_t leader);

// The supervised kill: stops the whole tree (descendants and pipe holders
// included) first, so that no member exits and hands its children to another
// parent while the table is walked, then kills it, reading the table again
// until a pass finds nothing left. The leader is signalled through `pidfd` when
// it is not -1. The leader must not be reaped yet.
void stop_and_kill_tree(pid_t leader, int pidfd, const std::vector<std::string>& pipe_links);

// stop_and_kill_tree for a pid the caller has not reaped; ignores pids below 2,
// this process and pids that no longer exist.
void kill_process_tree(std::uint32_t pid);

}  // namespace buildloft::process
