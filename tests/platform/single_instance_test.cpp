#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using buildloft::json;
using buildloft::platform::SingleInstance;

namespace {

fs::path scratch(const char* name) {
  const char* base = std::getenv("BUILDLOFT_TEST_SCRATCH");
  fs::path dir = fs::path(base ? base : "/tmp") / "single-instance" / name / std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

// A launch in a child process: writes 'O' (owner, then waits to be killed) or 'H' (handed over).
pid_t launch(const fs::path& dir, int report_fd) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // A launch of its own: nothing of the parent's, such as its lock, stays open.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != report_fd) ::close(fd);
  auto r = SingleInstance::acquire(dir, json{{"args", json::array()}, {"cwd", "/"}});
  if (!r) {
    (void)!::write(report_fd, "E", 1);
    ::_exit(2);
  }
  if (r->first == SingleInstance::Outcome::HandedOver) {
    (void)!::write(report_fd, "H", 1);
    ::_exit(0);
  }
  r->second->listen([](const json&) {});
  (void)!::write(report_fd, "O", 1);
  for (;;) ::pause();
}

}  // namespace

TEST(SingleInstance, TenLaunchesLeaveOneOwnerAndKillNineHandsOver) {
  const fs::path dir = scratch("ten");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 10; ++i) pids.push_back(launch(dir, fds[1]));

  // Nine hand over and exit 0; one stays as the owner.
  int owners = 0, handed = 0;
  for (int i = 0; i < 10; ++i) {
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    owners += c == 'O';
    handed += c == 'H';
  }
  EXPECT_EQ(owners, 1);
  EXPECT_EQ(handed, 9);
  // The nine that handed over exit 0; the one left running is the owner.
  std::set<pid_t> running(pids.begin(), pids.end());
  for (int i = 0; i < 9; ++i) {
    int status = 0;
    const pid_t p = ::waitpid(-1, &status, 0);
    ASSERT_TRUE(running.erase(p));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(running.size(), 1u);
  const pid_t owner = *running.begin();
  ASSERT_GT(owner, 0);

  // A crashed owner's lock goes with it; the next launch becomes the owner.
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  const pid_t next = launch(dir, fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'O');
  ::kill(next, SIGKILL);
  ::waitpid(next, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SingleInstance, ALaunchDuringExitWaitsForTheLockAndThenOwns) {
  const fs::path dir = scratch("exit");
  auto owner = SingleInstance::acquire(dir, json::object());
  ASSERT_TRUE(owner) << owner.error();
  ASSERT_EQ(owner->first, SingleInstance::Outcome::Owner);
  std::atomic<int> launches{0};
  owner->second->listen([&](const json&) { ++launches; });
  owner->second->stop_listening();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t next = launch(dir, fds[1]);
  // Neither handed over nor owner while the exiting instance holds the lock.
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  owner->second.reset();
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'O');
  EXPECT_EQ(launches.load(), 0);
  ::kill(next, SIGKILL);
  ::waitpid(next, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SingleInstance, AReleasedInstanceLetsTheNextLaunchOwnWhileItLives) {
  const fs::path dir = scratch("release");
  auto owner = SingleInstance::acquire(dir, json::object());
  ASSERT_TRUE(owner) << owner.error();
  std::atomic<int> launches{0};
  owner->second->listen([&](const json&) { ++launches; });
  owner->second->release();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t next = launch(dir, fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'O');
  EXPECT_EQ(launches.load(), 0);
  // The later exit steps of the released instance leave the new owner be.
  owner->second->stop_listening();
  owner->second.reset();
  EXPECT_TRUE(fs::exists(dir / "instance.sock"));
  ::kill(next, SIGKILL);
  ::waitpid(next, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SingleInstance, StalledClientsCostALaterLaunchNothing) {
  const fs::path dir = scratch("stalled");
  auto owner = SingleInstance::acquire(dir, json::object());
  ASSERT_TRUE(owner) << owner.error();
  std::atomic<int> launches{0};
  owner->second->listen([&](const json&) { ++launches; });

  // Twenty clients that each send a byte now and then and never end their
  // line, reconnecting whenever the owner turns them away.
  std::atomic<bool> stop{false};
  std::vector<std::thread> drips;
  for (int i = 0; i < 20; ++i)
    drips.emplace_back([&] {
      while (!stop) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (dir / "instance.sock").string();
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
          while (!stop && ::send(fd, "[", 1, MSG_NOSIGNAL) == 1) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) != 0) break;  // answered or closed by the owner
          }
        ::close(fd);
      }
    });

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    auto r = SingleInstance::acquire(dir, json{{"args", json::array()}, {"cwd", "/"}});
    ::_exit(r && r->first == SingleInstance::Outcome::HandedOver ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  for (auto& t : drips) t.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(launches.load(), 1);
  // Well below the 20 s a launch waits before it gives up.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(SingleInstance, OwnerReceivesTheLaterLaunch) {
  const fs::path dir = scratch("handover");
  auto owner = SingleInstance::acquire(dir, json::object());
  ASSERT_TRUE(owner) << owner.error();
  ASSERT_EQ(owner->first, SingleInstance::Outcome::Owner);
  std::atomic<int> launches{0};
  json seen;
  owner->second->listen([&](const json& launch) {
    seen = launch;
    ++launches;
  });
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto r = SingleInstance::acquire(dir, json{{"args", {"--x"}}, {"cwd", "/work"}});
    ::_exit(r && r->first == SingleInstance::Outcome::HandedOver ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(launches.load(), 1);
  EXPECT_EQ(seen["cwd"], "/work");
}
