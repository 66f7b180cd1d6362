/*
 * Checks the parsing of a process's stat line, then the reading of live processes. The table test
 * feeds the parser lines built by stat_line, whose defaults are the values expected back, so a
 * case names only what it varies. The live test compares this process's entry with what the system
 * calls report, and follows a forked child from running through zombie to reaped.
 */
#include "core/process/proc.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include "core/process/process_support.hpp"

using namespace buildloft;

namespace {

// A stat line as the kernel writes it: 52 fields, a line end.
std::string stat_line(std::string_view name, std::string_view state, std::string_view ppid = "1",
                      std::string_view start = "4242", int fields = 52) {
  // Fields 1 to 6. The 70 and 71 come back as process group and session in the checks below.
  std::string text = fmt::format("77 ({}) {} {} 70 71", name, state, ppid);
  // Numbering goes on at 7, so `start` lands in field 22; with `fields` at 21 the line ends just
  // before it.
  for (int field = 7; field <= fields; ++field)
    text += field == 22 ? fmt::format(" {}", start) : fmt::format(" {}", field == 7 ? 34816 : 0);
  return text + "\n";
}

}  // namespace

TEST(ProcStat, ParsesTheFieldsAfterTheName) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<char> state;  // nothing: refused
    pid_t ppid = 1;
    std::uint64_t start = 4242;
  };
  // The second case reads `77 (a) (b ) c) R 1 70 71`: the name ends at the last ')', and a parser
  // stopping at the first would take "(b" for the state.
  const Case cases[] = {
      {"plain", stat_line("sh", "S"), 'S'},
      {"name with blanks and parentheses", stat_line("a) (b ) c", "R"), 'R'},
      {"name of a ')' only", stat_line(")", "D"), 'D'},
      {"zombie", stat_line("sh", "Z"), 'Z'},
      {"large start time", stat_line("sh", "S", "1", "18446744073709551615"), 'S', 1, 18446744073709551615ULL},
      {"kernel's own parent", stat_line("kthreadd", "S", "0"), 'S', 0},
      {"ends before the start time", stat_line("sh", "S", "1", "4242", 21), std::nullopt},
      {"start time not a number", stat_line("sh", "S", "1", "12x"), std::nullopt},
      {"parent not a number", stat_line("sh", "S", "one"), std::nullopt},
      {"state of two letters", stat_line("sh", "SS"), std::nullopt},
      {"no name", "77 sh S 1 70 71", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = process::parse_stat(77, c.text);
    ASSERT_EQ(st.has_value(), c.state.has_value());
    // A refused line has no fields to compare.
    if (!st) continue;
    EXPECT_EQ(st->pid, 77);
    EXPECT_EQ(st->state, *c.state);
    EXPECT_EQ(st->ppid, c.ppid);
    EXPECT_EQ(st->pgrp, 70);
    EXPECT_EQ(st->session, 71);
    EXPECT_EQ(st->start_ticks, c.start);
  }
}

TEST(ProcStat, GoneMeansZombieOrDead) {
  for (char state : std::string("RSDTtWKPI")) EXPECT_FALSE(process::state_is_gone(state)) << state;
  for (char state : std::string("ZXx")) EXPECT_TRUE(process::state_is_gone(state)) << state;
}

TEST(ProcStat, ReadsLiveProcessesAndZombies) {
  auto self = process::read_stat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->gone());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgrp, ::getpgrp());
  EXPECT_EQ(self->session, ::getsid(0));

  // The child blocks on its pipe, so it is sure to be alive while the table is read.
  buildloft::testing::GatedChild gated;
  const pid_t child = gated.pid;
  ASSERT_GT(child, 0);
  auto all = process::list_processes();
  ASSERT_TRUE(all) << all.error();
  const auto listed = [&](pid_t pid) {
    return std::find_if(all->begin(), all->end(), [&](const auto& p) { return p.pid == pid; }) != all->end();
  };
  EXPECT_TRUE(listed(::getpid()));
  EXPECT_TRUE(listed(child));

  // Exited, not reaped: still in the table, but gone.
  ASSERT_TRUE(gated.exit_unreaped());
  // exit_unreaped() waits with WNOWAIT, which leaves the zombie's entry in place until reap().
  auto zombie = process::read_stat(child);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_TRUE(zombie->gone());
  EXPECT_EQ(zombie->ppid, ::getpid());
  gated.reap();
  // Reaping frees the table entry, so the same pid now reads as nothing, as does 0, which no
  // process has.
  EXPECT_FALSE(process::read_stat(child));
  EXPECT_FALSE(process::read_stat(0));
}
