/*
 * Starts real children and checks what reaches them: descriptors, environment, program path and
 * the parent-death signal. Tests of spawn_process run both with and without end_with_parent,
 * because the two settings start the child in different ways and must behave alike otherwise. The
 * children report through pipes, marker files or their exit status, and the parent has to close
 * its copies of the pipe ends it handed over before it can see an end of file. The environment
 * tests need no child: they check the list of name and value pairs and the program lookup that
 * works on it.
 */
#include "core/process/spawn.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "core/process/environment.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

namespace {

// Reaps the child and folds both ways of ending into one number: the exit status, or 128 plus the
// signal, so a child killed by SIGKILL (9) gives 137.
int exit_code(pid_t pid) {
  int status = 0;
  // A signal to this process may interrupt the wait before the child has ended; only then is it
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// At most `n` bytes, as many as arrive within 20 s.
std::string read_exactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // A pipe may deliver fewer bytes than asked for, so reading goes on until `n` are there. The 20
  // s apply to each poll, and silence, end of file or an error ends the loop early.
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Cuts the zero bytes that were never filled, so a short read shows up as a shorter string.
  out.resize(got);
  return out;
}

// Reads numbers up to the first word that is not one; the set makes the order in which `ls` prints
// them irrelevant.
std::set<int> numbers(const std::string& lines) {
  std::set<int> out;
  std::istringstream in(lines);
  for (int n; in >> n;) out.insert(n);
  return out;
}

}  // namespace

// The child writes to one pipe and reads from another at the numbers it was
// given, then lists its descriptors: only the standard three and those two.
// (Not as the last command, which bash would run in its own place.)
TEST(Spawn, InheritedDescriptorsReachTheirTargets) {
  struct Case {
    const char* name;
    // The targets of the written and the read pipe, from their sources' numbers.
    std::function<std::pair<int, int>(int written, int read)> targets;
  };
  // In the second case each target is the other's source, so plain dup2 calls in turn would
  // overwrite one source before it was copied. In the third, source and target are equal: dup2
  // then does nothing and would leave a close-on-exec flag set.
  const Case cases[] = {
      {"onto 3 and 4", [](int, int) { return std::pair{3, 4}; }},
      {"each onto the other's number", [](int written, int read) { return std::pair{read, written}; }},
      {"each onto its own number", [](int written, int read) { return std::pair{written, read}; }},
  };
  // A child without the read end fails the write below instead of ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  // Not close-on-exec: it must stay out all the same.
  UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  // posix_spawn, and the fork that arms a parent-death signal.
  for (bool end_with_parent : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << (end_with_parent ? ", ending with its parent" : ""));
    auto to_parent = process::make_pipe(), to_child = process::make_pipe(), out = process::make_pipe();
    ASSERT_TRUE(to_parent && to_child && out);
    // Targets are worked out from the pipes' actual numbers, which differ from round to round.
    const auto [write_target, read_target] = c.targets((*to_parent)[1].get(), (*to_child)[0].get());

    process::Environment env{{"PATH", "/usr/bin:/bin"}};
    process::set_env(env, "W", std::to_string(write_target));
    process::set_env(env, "R", std::to_string(read_target));
    // `$$` stays the shell's pid, so `ls` lists the shell's descriptors and not its own. The
    // targets travel in $W and $R because they are known only at run time.
    auto pid = process::spawn_process({
        .path = "/bin/bash",
        .argv = {"bash", "-c", R"(echo hi >&$W; read x <&$R; echo "got $x"; ls /proc/$$/fd; exit 0)"},
        .env = env,
        .stdout_fd = (*out)[1].get(),
        .inherited = {{(*to_parent)[1].get(), write_target}, {(*to_child)[0].get(), read_target}},
        .end_with_parent = end_with_parent,
    });
    // After the start the parent drops its copies of the child's ends. While it held the writing
    // end of `out`, read_all below would never meet the end of the file.
    ASSERT_TRUE(pid) << os_error_text(pid.error());
    (*to_parent)[1].reset();
    (*to_child)[0].reset();
    (*out)[1].reset();

    // The child keeps its end open until it exits: read the line only.
    EXPECT_EQ(read_exactly((*to_parent)[0].get(), 3), "hi\n");
    // The child is blocked in `read x` until this line arrives, so the exchange has a fixed order.
    ASSERT_TRUE(write_all((*to_child)[1].get(), "there\n"));
    (*to_child)[1].reset();
    // Drained before the child is waited for; it returns once the child has exited and its end is
    // closed.
    auto printed = read_all((*out)[0].get());
    ASSERT_TRUE(printed);
    EXPECT_EQ(exit_code(*pid), 0);
    ASSERT_TRUE(printed->starts_with("got there\n")) << *printed;
    // "got there\n" is 10 characters long, so the listing starts at offset 10. The stray
    // descriptor would show here as an extra number.
    EXPECT_EQ(numbers(printed->substr(10)), (std::set<int>{0, 1, 2, write_target, read_target})) << *printed;
  }
}

TEST(Spawn, RefusesBadRequestsBeforeStarting) {
  const fs::path folder = scratch_folder("process");
  const fs::path marker = folder / "started";
  struct Case {
    const char* name;
    std::function<void(process::SpawnRequest&)> change;
    int error;
  };
  // Each change spoils one thing in a request that would otherwise run. The NUL case passes the
  // length 3, since a plain literal would be cut to "a" and be valid.
  const Case cases[] = {
      {"a target among the standard streams", [](auto& r) { r.inherited = {{0, 2}}; }, EINVAL},
      {"one target twice", [](auto& r) { r.inherited = {{0, 3}, {1, 3}}; }, EINVAL},
      {"no source", [](auto& r) { r.inherited = {{-1, 3}}; }, EBADF},
      {"a closed source", [](auto& r) { r.inherited = {{1000, 3}}; }, EBADF},
      {"an invalid environment name", [](auto& r) { r.env.emplace_back("A=B", "c"); }, EINVAL},
      {"a NUL in an argument", [](auto& r) { r.argv.push_back(std::string("a\0b", 3)); }, EINVAL},
      {"a missing program", [](auto& r) { r.path = "/nonexistent/program"; }, ENOENT},
      {"a missing folder", [&](auto& r) { r.working_folder = folder / "missing"; }, ENOENT},
  };
  for (bool end_with_parent : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << (end_with_parent ? ", ending with its parent" : ""));
    // The script's one effect is to create the marker, so a missing marker shows that it never
    // ran.
    process::SpawnRequest request{.path = "/bin/sh",
                                  .argv = {"sh", "-c", R"(touch "$M")"},
                                  .env = {{"PATH", "/usr/bin:/bin"}, {"M", marker.string()}},
                                  .end_with_parent = end_with_parent};
    c.change(request);
    auto pid = process::spawn_process(request);
    // A child started against expectation is reaped before the assertion leaves the test.
    if (pid) exit_code(*pid);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), c.error);
    EXPECT_FALSE(fs::exists(marker));
  }
}

// The parent-death signal follows the thread that started the child.
TEST(Spawn, AChildEndingWithItsParentEndsWithTheStartingThread) {
  for (bool end_with_parent : {false, true}) {
    SCOPED_TRACE(end_with_parent ? "ending with its parent" : "on its own");
    pid_t child = 0;
    // The thread is joined before any check, so the thread that started the child has ended by
    // then while the process lives on.
    std::thread([&] {
      auto pid = process::spawn_process({.path = "/bin/sleep", .argv = {"sleep", "1000"},
                                         .env = {{"PATH", "/usr/bin:/bin"}}, .end_with_parent = end_with_parent});
      // A failed start becomes 0 and is caught by the assertion after the join; a fatal assertion
      // in here would leave only the lambda.
      child = pid.value_or(0);
    }).join();
    ASSERT_GT(child, 0);
    siginfo_t info{};
    if (end_with_parent) {
      // Blocks until the child ends. The child sleeps for 1000 s, so it is the signal that ends
      // this wait.
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED), 0);
      EXPECT_EQ(info.si_code, CLD_KILLED);
      EXPECT_EQ(info.si_status, SIGKILL);
    } else {
      info.si_pid = 0;
      // With WNOHANG waitid returns 0 whether or not a child has ended; si_pid still being 0 is
      // what tells that it runs on.
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG), 0);
      EXPECT_EQ(info.si_pid, 0) << "ended without its parent";
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
}

TEST(Environment, SetFindAndEntries) {
  process::Environment env{{"A", "1"}, {"B", "2"}};
  process::set_env(env, "A", "3");
  process::set_env(env, "C", "");
  // The comparison includes order: a known name is replaced where it stands, a new one goes to the
  // end.
  EXPECT_EQ(env, (process::Environment{{"A", "3"}, {"B", "2"}, {"C", ""}}));
  EXPECT_EQ(process::find_env(env, "A"), "3");
  // An empty value is found as such, unlike the unset D below.
  EXPECT_EQ(process::find_env(env, "C"), "");
  EXPECT_FALSE(process::find_env(env, "D"));
  EXPECT_EQ(process::environment_entries(env), (std::vector<std::string>{"A=3", "B=2", "C="}));

  // An empty name, '=' in a name, and a NUL in a name or a value. The explicit lengths keep the
  // NUL in the strings.
  for (const auto& [key, value] : process::Environment{{"", "x"}, {"A=B", "x"}, {std::string("A\0", 2), "x"},
                                                         {"A", std::string("x\0", 2)}}) {
    EXPECT_FALSE(process::valid_env_entry(key, value)) << key;
    // One bad entry fails the whole list, and the error is its name, even with a valid entry ahead
    // of it.
    EXPECT_EQ(process::environment_entries({{"OK", "1"}, {key, value}}), std::unexpected(key));
  }

  ::setenv("BUILDLOFT_ENVIRONMENT_TEST", "a=b", 1);
  // The value holds an '=' itself, so an entry must be split at its first '=' only.
  const auto inherited = process::inherited_environment();
  ::unsetenv("BUILDLOFT_ENVIRONMENT_TEST");
  EXPECT_EQ(process::find_env(inherited, "BUILDLOFT_ENVIRONMENT_TEST"), "a=b");

  // The program's own settings stay out of its children's environment; one
  // the user had set is theirs and goes on.
  ::setenv("BUILDLOFT_USER_SET", "mine", 1);
  // The first name is new, the second already has a value from the user; only that earlier value
  // may reach the children.
  process::set_own_variable("BUILDLOFT_OWN_SETTING", "1");
  process::set_own_variable("BUILDLOFT_USER_SET", "ours");
  EXPECT_STREQ(std::getenv("BUILDLOFT_OWN_SETTING"), "1");
  const auto children = process::inherited_environment();
  EXPECT_FALSE(process::find_env(children, "BUILDLOFT_OWN_SETTING"));
  EXPECT_EQ(process::find_env(children, "BUILDLOFT_USER_SET"), "mine");
  ::unsetenv("BUILDLOFT_USER_SET");
}

TEST(Environment, FindProgramOnTheChildsPath) {
  const fs::path files = scratch_folder("process");
  const fs::path first = files / "first", second = files / "second", plain = files / "plain";
  write_bytes(first / "tool", "#!/bin/sh\n");
  write_bytes(second / "tool", "#!/bin/sh\n");
  write_bytes(plain / "tool", "#!/bin/sh\n");
  fs::permissions(first / "tool", fs::perms::owner_all);
  fs::permissions(second / "tool", fs::perms::owner_all);
  // A folder normally has execute permission too, so a check of permissions alone would accept
  // this one.
  fs::create_directories(files / "folder" / "tool");
  // The relative path leads to a tool that could run, so passing it over can only be due to its
  // form.
  const std::string relative = fs::relative(first).string();
  ASSERT_FALSE(relative.starts_with('/'));

  struct Case {
    const char* name;
    std::string program;
    std::optional<std::string> path;  // PATH; nothing: unset
    std::string found;                // or the error
  };
  // ENOENT means that no entry held the name, EACCES that one did but could not be run. `relative
  // + "::."` makes three entries: the relative path, an empty one and ".".
  const Case cases[] = {
      {"a path as given, even when missing", "./missing", "", "./missing"},
      {"the first entry holding it", "tool", first.string() + ":" + second.string(), (first / "tool").string()},
      {"a file it may not run is passed over", "tool", plain.string() + ":" + second.string(),
       (second / "tool").string()},
      {"a folder is passed over", "tool", (files / "folder").string() + ":" + second.string(),
       (second / "tool").string()},
      {"only a file it may not run", "tool", plain.string(), os_error_text(EACCES)},
      {"only a folder", "tool", (files / "folder").string(), os_error_text(EACCES)},
      {"relative and empty entries are skipped", "tool", relative + "::.", os_error_text(ENOENT)},
      {"an empty name", "", first.string(), os_error_text(ENOENT)},
      {"no PATH: the system's default", "sh", std::nullopt, "/bin/sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process::Environment env;
    // An unset PATH is left out altogether, which is not the same as the empty one of the first
    // case.
    if (c.path) env.emplace_back("PATH", *c.path);
    auto found = process::find_program(c.program, env);
    EXPECT_EQ(found ? *found : os_error_text(found.error()), c.found);
  }
}
