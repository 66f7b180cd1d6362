/*
 * Checks what happens to an update after its download: starting the installer, telling how an
 * installation is updated, and reporting an installer that failed. An install runs in a forked
 * child that plays the application, because success ends that process; the parent learns the
 * outcome from the exit code and a pipe. The installer itself is a script that leaves its findings
 * as files in the record folder, where the tests wait for them. The failure tests instead write a
 * report into the runtime root and follow it as it becomes a notice, until it is dismissed or
 * outdated.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command/table.hpp"
#include "core/fd.hpp"
#include "core/process/environment.hpp"
#include "core/runtime_root.hpp"
#include "support/fake_shell.hpp"
#include "support/memory_vault.hpp"
#include "updater/release_fixture.hpp"

using namespace buildloft;
using namespace buildloft::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits for a file to appear, at most `limit`.
bool appears(const fs::path& p, std::chrono::milliseconds limit = 10s) {
  // Polling is needed because the installer runs on after the child has been reaped, so its files
  // appear in their own time.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class UpdateInstall : public ReleaseService {
 protected:
  // The base must be set up first, since publish and download use its service. A failed ASSERT
  // here keeps the test body from running with an empty stored_path.
  void SetUp() override {
    ReleaseService::SetUp();
    record = scratch_folder("updater-install", "record");
    installer = recording_installer(record);
    publish("/downloads/setup.sh", installer);
    auto path = download("/downloads/setup.sh", installer);
    ASSERT_TRUE(path) << path.error();
    stored_path = *path;
  }

  // The install command, run through a command table in a forked child that
  // stands for the application: its exit code, or the command's answer.
  struct Outcome {
    int exit_code = -1;
    std::string answer;  // what the child wrote: the answer, or the order of its steps
  };
  // `calls` installs of the same path are made at once (a double click).
  Outcome install_in_child(const std::string& path, int calls = 1, bool self_update = true) {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of the installer. If the installer inherited the write end, the
    // parent would see no end of file until that script ended too, although the application was
    // long gone.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    // A new process for each call confines the exit, the changed environment and any state the
    // updater keeps per process, so one install cannot influence the next.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      write_bytes(record / "app.pid", std::to_string(::getpid()));
      // The user's own variable, and one the application sets for its web engine.
      ::setenv("BUILDLOFT_TEST_USER_CHOICE", "kept", 1);
      ::unsetenv("JSC_aggressiveHeapThresholdInMB");
      // This goes through set_own_variable and not setenv, which marks the variable as the
      // application's own. It is unset first, so that a value inherited from the test's
      // environment cannot pass for the user's choice.
      process::set_own_variable("JSC_aggressiveHeapThresholdInMB", "1048576");
      FakeShell shell;
      MemoryBackend secrets;
      SecretVault vault{secrets};
      command::Host host{shell, vault};
      command::Table table(host);
      std::mutex steps_mutex;
      std::string steps;
      updater::register_updater(table, {.trust = trust, .limits = limits, .release_instance = [&] {
                                          std::lock_guard lock(steps_mutex);
                                          if (!steps.empty()) steps += ",";
                                          // Notes whether exit had already been asked for when the
                                          // instance was released. "release" is the wanted order;
                                          // "exit,release" would show that the application began
                                          // to end while it still held the instance.
                                          steps += shell.called("exit:0") ? "exit,release" : "release";
                                        },
                                        .installation = self_update ? updater::Installation::per_user
                                                                    : updater::Installation::package,
                                        .self_update = self_update});
      std::mutex answer_mutex;
      std::string answer;
      std::atomic<int> answered{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < calls; ++i)
        threads.emplace_back([&] {
          platform::Call c;
          c.command = "install_buildloft_update";
          c.args = {{"path", path}};
          auto a = table.run_now(c);
          std::lock_guard lock(answer_mutex);
          if (!answer.empty()) answer += "; ";
          answer += a ? "ok " + a->dump() : "error " + a.error();
          ++answered;
        });
      // Stands for the event loop: once exit is asked for, the exit steps run.
      const auto start = std::chrono::steady_clock::now();
      // The loop ends when exit is asked for, when each call has its answer, or after 10 seconds.
      // The second condition is the way out for refused installs, which never ask for exit.
      while (!shell.called("exit:0") && std::chrono::steady_clock::now() - start < 10s && answered < calls)
        std::this_thread::sleep_for(5ms);
      const auto waited = std::chrono::steady_clock::now() - start;
      // This one value decides both results: exit code 0 with the recorded steps, or exit code 3
      // with the answers of the calls.
      const bool exiting = shell.called("exit:0");
      if (exiting) {
        steps += waited >= 300ms ? ",exit after 300 ms" : ",exit too soon";
        table.finish();
      }
      for (std::thread& t : threads) t.join();
      (void)write_all(fds[1], exiting ? steps : answer);
      ::_exit(exiting ? 0 : 3);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so this read ends when the child does. It comes
    // before waitpid because a child blocked on a full pipe would never exit.
    auto text = read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text ? *text : text.error()};
  }

  fs::path record;
  std::string installer;
  std::string stored_path;
};

}  // namespace

TEST_F(UpdateInstall, StartsTheInstallerInItsOwnSessionAndEnds) {
  const Outcome out = install_in_child(stored_path);
  EXPECT_EQ(out.exit_code, 0) << out.answer;
  // The release callback adds "release" while exit is not yet asked for, and the child's loop adds
  // the rest once at least 300 ms have passed.
  EXPECT_EQ(out.answer, "release,exit after 300 ms");
  ASSERT_TRUE(appears(record / "args"));
  EXPECT_EQ(read_bytes(record / "args"), "--passive\n--relaunch\n");
  ASSERT_TRUE(appears(record / "sid"));
  const std::string sid = read_bytes(record / "sid");
  // The forked child shares this test's session, so an installer started without a new session
  // would report the same number.
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
  ASSERT_TRUE(appears(record / "outlived"));
  EXPECT_EQ(read_bytes(record / "outlived"), "gone\n");
}

TEST_F(UpdateInstall, TheInstallerGetsTheUsersEnvironment) {
  const Outcome out = install_in_child(stored_path);
  EXPECT_EQ(out.exit_code, 0) << out.answer;
  ASSERT_TRUE(appears(record / "env"));
  const std::string env = read_bytes(record / "env");
  EXPECT_NE(env.find("BUILDLOFT_TEST_USER_CHOICE=kept\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("JSC_aggressiveHeapThresholdInMB"), std::string::npos) << env;
}

// The installer starts the new version once this process has ended: it is
// told which process that is, by number and start time.
TEST_F(UpdateInstall, TheInstallerLearnsWhichProcessItUpdates) {
  const Outcome out = install_in_child(stored_path);
  EXPECT_EQ(out.exit_code, 0) << out.answer;
  ASSERT_TRUE(appears(record / "env"));
  const std::string env = read_bytes(record / "env");
  // The space after the process number is part of the search, so 42 cannot match a line for 421.
  const std::string line = "QUORLENIX_BUILDLOFT_UPDATED_PROCESS=" + read_bytes(record / "app.pid") + " ";
  const auto at = env.find(line);
  ASSERT_NE(at, std::string::npos) << env;
  // Takes the text from the end of the match to the end of its line. With process 4242 the match
  // is 41 characters long; if the newline is 47 characters after at, 47 - 41 leaves the 6 digits
  // of the start time.
  const std::string start = env.substr(at + line.size(), env.find('\n', at) - at - line.size());
  EXPECT_FALSE(start.empty());
  EXPECT_EQ(start.find_first_not_of("0123456789"), std::string::npos) << start;
}

TEST_F(UpdateInstall, AnInstallationThePackageManagerUpdatesStartsNoInstaller) {
  // The false argument also makes the child register as a package installation, which is where the
  // wording of the refusal comes from.
  const Outcome out = install_in_child(stored_path, 1, false);
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.answer,
            "error This Buildloft installation is updated by the system's package manager, not by Buildloft itself");
  EXPECT_FALSE(fs::exists(record / "args"));
}

TEST_F(UpdateInstall, CallsCloseTogetherStartOneInstaller) {
  const Outcome out = install_in_child(stored_path, 3);
  EXPECT_EQ(out.exit_code, 0) << out.answer;
  // One "release" for three calls: a second call that got as far as the first would have made it
  // "release,release".
  EXPECT_EQ(out.answer, "release,exit after 300 ms");
  // Every installer this process started was running before it ended; the
  // first one has looked around a second later.
  ASSERT_TRUE(appears(record / "outlived"));
  std::istringstream starts(read_bytes(record / "starts"));
  int count = 0;
  for (std::string line; std::getline(starts, line);) ++count;
  EXPECT_EQ(count, 1);
}

TEST_F(UpdateInstall, AnExecFailureIsAnsweredAndTheApplicationStays) {
  // Signed and proved, but no program: the exec itself fails.
  const std::string text = "not a program\n";
  publish("/downloads/notes.txt", text);
  auto path = download("/downloads/notes.txt", text);
  ASSERT_TRUE(path) << path.error();
  const Outcome out = install_in_child(*path);
  EXPECT_EQ(out.exit_code, 3);
  // Error 8 is ENOEXEC: the kernel found the file but knows no format that begins like this text,
  // which has no "#!" line. The failure must come back from the new process before exit is asked
  // for, hence exit code 3 and an answer.
  EXPECT_EQ(out.answer, "error Failed to launch installer: Exec format error (os error 8)");
}

TEST_F(UpdateInstall, StartsNothingUnproved) {
  const fs::path identity = stored_path + ".sha256";
  const std::string good_identity = read_bytes(identity);
  const fs::path outside = scratch_folder("updater-install", "outside") / "setup.sh";
  write_bytes(outside, installer);
  struct Case {
    const char* name;
    // Runs inside the loop, after the good files have been put back, and not when the table is
    // built. Cases can therefore damage the same files in turn.
    std::function<std::string()> prepare;  // answers the path to install
    std::string expected;
  };
  const Case cases[] = {
      {"changed on disk",
       [&] {
         std::string changed = installer;
         // One byte changes and the length stays the same, so comparing sizes would not notice it.
         changed.back() = ' ';
         write_bytes(stored_path, changed);
         return stored_path;
       },
       "Downloaded installer changed after verification"},
      {"another file renamed over it",
       [&] {
         const fs::path other = fs::path(stored_path).parent_path() / "other";
         // If this replacement ran, it would create the args file whose absence the loop checks.
         write_bytes(other, "#!/bin/sh\ntouch '" + (record / "args").string() + "'\n");
         fs::rename(other, stored_path);
         return stored_path;
       },
       "Downloaded installer changed after verification"},
      {"identity missing",
       [&] {
         fs::remove(identity);
         return stored_path;
       },
       "Downloaded installer identity is missing"},
      {"identity malformed",
       [&] {
         write_bytes(identity, "not a digest\n" + keys.sign(installer) + "\n");
         return stored_path;
       },
       "Downloaded installer identity is malformed"},
      {"identity of another signer",
       [&] {
         // The digest is right and the signature well formed, but made with a fresh key, so the
         // refusal has to come from the signature check.
         write_bytes(identity, updater::sha256_hex(installer) + "\n" + ReleaseKeys().sign(installer) + "\n");
         return stored_path;
       },
       "Ed25519 verification failed for downloaded update"},
      {"outside the updates area", [&] { return outside.string(); },
       "Buildloft runtime artifact is outside its private managed root"},
      {"a link inside pointing outside",
       [&] {
         const fs::path link = fs::path(stored_path).parent_path() / "link.sh";
         fs::create_symlink(outside, link);
         // The link gets a valid identity beside it, so the place it points to is what must cause
         // the refusal.
         write_bytes(link.string() + ".sha256", good_identity);
         return link.string();
       },
       "Buildloft runtime artifact is outside its private managed root"},
      {"the area itself", [&] { return updates().string(); }, "Buildloft runtime artifact must be a regular file"},
      {"gone", [&] { return (updates() / "missing.sh").string(); }, "Buildloft runtime artifact does not exist"},
  };
  const std::string original = read_bytes(stored_path);
  for (const Case& c : cases) {
    // Both files are written anew because earlier cases change, replace or delete them.
    write_bytes(stored_path, original);
    write_bytes(identity, good_identity);
    const std::string path = c.prepare();
    const Outcome out = install_in_child(path);
    EXPECT_EQ(out.exit_code, 3) << c.name;
    EXPECT_EQ(out.answer, "error " + c.expected) << c.name;
    EXPECT_FALSE(fs::exists(record / "args")) << c.name;
    std::error_code ec;
    // This removes the link itself and leaves its target alone. In the other cases there is
    // nothing to remove, which is no error.
    fs::remove(fs::path(stored_path).parent_path() / "link.sh", ec);
    fs::remove(fs::path(stored_path).parent_path() / "link.sh.sha256", ec);
  }
}

TEST(PerUserInstallation, IsAVersionUnderTheUsersDataFolder) {
  const fs::path data = scratch_folder("updater-install", "data");
  const fs::path versions = data / "io.quorlenix.buildloft/versions";
  struct Case {
    fs::path program;
    bool per_user;
  };
  // The accepted form is versions/<version>/bin/buildloft below the application's data folder. The
  // .install- path lies under versions but has a level more, and the path with ".." starts with
  // versions yet leads out of it, so a test for the prefix alone would get both wrong. None of
  // these programs is created; the paths are enough.
  const Case cases[] = {
      {versions / "2.2.2/bin/buildloft", true},
      {versions / "2.2.3/bin/buildloft", true},
      {versions / ".install-2.2.3.abc/tree/bin/buildloft", false},
      {versions / "../current/bin/buildloft", false},
      {data / "io.quorlenix.buildloft/bin/buildloft", false},
      {"/usr/bin/buildloft", false},
      {"/usr/local/bin/buildloft", false},
      {data / "other.app/versions/2.2.2/bin/buildloft", false},
  };
  for (const Case& c : cases) EXPECT_EQ(updater::is_per_user_installation(c.program, data), c.per_user) << c.program;
  // This test program is not one.
  EXPECT_FALSE(updater::runs_per_user_installation());
}

TEST(Installation, SaysHowTheProgramCameToBeWhereItIs) {
  const fs::path base = scratch_folder("updater-install", "installation");
  const fs::path data = base / "data", build = base / "a build", copy = base / "opt/bin";
  fs::create_directories(build);
  fs::create_directories(copy);
  write_bytes(build / "CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=/src\n");
  using updater::Installation;
  struct Case {
    fs::path program;
    Installation expected;
  };
  // A CMakeCache.txt directly beside the program marks a source build; from build/bin it is one
  // level up and no longer counts. /usr/bin and /usr/games belong to the package manager, but
  // /usr/local does not, although it also lies under /usr.
  const Case cases[] = {
      {data / "io.quorlenix.buildloft/versions/2.2.2/bin/buildloft", Installation::per_user},
      {build / "buildloft", Installation::source_build},
      {build / "bin/buildloft", Installation::copy},
      {"/usr/bin/buildloft", Installation::package},
      {"/usr/games/buildloft", Installation::package},
      {"/usr/local/bin/buildloft", Installation::copy},
      {"/opt/buildloft/bin/buildloft", Installation::copy},
      {copy / "buildloft", Installation::copy},
  };
  for (const Case& c : cases)
    EXPECT_EQ(updater::installation_name(updater::installation_of(c.program, data)),
              updater::installation_name(c.expected))
        << c.program;
}

TEST(Installation, TheRouteSaysHowEachIsUpdated) {
  const updater::ReleaseTrust keyed{.key = std::array<unsigned char, 32>{}, .key_id = std::string(25, 'k')};
  const std::string no_key(updater::kNoReleaseKey);
  using updater::Installation;
  struct Case {
    Installation installation;
    bool keyed;
    std::string expected;
  };
  // Self-update needs both a per-user installation and a release key; either alone gives false.
  // The note is empty only when both are there. Without a key it begins with that reason, followed
  // by the advice for the kind of installation.
  const Case cases[] = {
      {Installation::per_user, true, R"({"installation":"perUser","selfUpdate":true,"releaseKey":true,"note":""})"},
      {Installation::per_user, false,
       R"({"installation":"perUser","selfUpdate":false,"releaseKey":false,"note":")" + no_key +
           R"(. This Buildloft installation is updated by installing the new version with its installer."})"},
      {Installation::package, true,
       R"({"installation":"package","selfUpdate":false,"releaseKey":true,"note":"This Buildloft installation is )"
       R"(updated by the system's package manager, not by Buildloft itself."})"},
      {Installation::source_build, false,
       R"({"installation":"sourceBuild","selfUpdate":false,"releaseKey":false,"note":")" + no_key +
           R"(. This is a source build of Buildloft: it is updated by pulling the latest source and building it )"
           R"(again, not by Buildloft itself."})"},
      {Installation::copy, true,
       R"({"installation":"copy","selfUpdate":false,"releaseKey":true,"note":"This copy of Buildloft was )"
       R"(installed by hand: it is updated by installing the new version again, not by Buildloft itself."})"},
  };
  for (const Case& c : cases) {
    updater::UpdaterSetup setup{.trust = c.keyed ? keyed : updater::ReleaseTrust{}, .installation = c.installation};
    EXPECT_EQ(updater::update_route(setup).dump(), c.expected);
  }
}

// The installer's report is logged at the first start after it, and stays
// until it is dismissed; a newer report replaces it.
TEST_F(UpdateInstall, AnInstallersFailureStaysUntilDismissed) {
  const fs::path root = resolve_runtime_root().value(), file = root / "update-failure";
  const auto failure = [] {
    auto r = updater::pending_update_failure("2.2.2");
    return r ? r->dump() : "error " + r.error();
  };
  // Counts the "update to " entries in the log. The log may hold entries from before this test, so
  // the checks compare with logged_before and not with fixed numbers.
  const auto logged = [] {
    auto log = log_file_path();
    std::string text = log ? read_bytes(*log) : "";
    std::size_t n = 0;
    for (auto at = text.find("update to "); at != std::string::npos; at = text.find("update to ", at + 1)) ++n;
    return n;
  };
  const std::size_t logged_before = logged();
  EXPECT_EQ(failure(), "null");
  write_bytes(file, "2.2.4\ncannot unpack the payload (disk full?)\n");
  // The raw string needs the delimiter j because the reason ends in )" and would close a plain one
  // early.
  const std::string first = R"j({"version":"2.2.4","reason":"cannot unpack the payload (disk full?)"})j";
  // The first look takes the report over: it logs it, keeps it as a notice and removes the file.
  // The second look answers from that notice, so the log grows by one and not by two.
  EXPECT_EQ(failure(), first);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(failure(), first);
  EXPECT_EQ(logged(), logged_before + 1);
  auto log = log_file_path();
  ASSERT_TRUE(log);
  EXPECT_NE(read_bytes(*log).find("update to 2.2.4 failed: cannot unpack the payload (disk full?)"), std::string::npos);

  // The first notice has not been dismissed yet, so this also shows that a newer report takes its
  // place.
  write_bytes(file, "2.2.5\n2.2.5 did not start (exit 101); back to 2.2.2\n");
  EXPECT_EQ(failure(), R"j({"version":"2.2.5","reason":"2.2.5 did not start (exit 101); back to 2.2.2"})j");
  EXPECT_EQ(logged(), logged_before + 2);
  ASSERT_TRUE(updater::dismiss_update_failure());
  EXPECT_EQ(failure(), "null");
  // Dismissing succeeds even when there is nothing left to dismiss.
  ASSERT_TRUE(updater::dismiss_update_failure());
  // A report that is not text is dropped unlogged.
  write_bytes(file, std::string("2.2.6\n\xff\xfe\n"));
  EXPECT_EQ(failure(), "null");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(logged(), logged_before + 2);
}

// A notice lasts while the running version is older than the one that
// failed: once that version (or a later one) runs, it is gone.
TEST_F(UpdateInstall, TheFailureEndsOnceItsVersionRuns) {
  const fs::path root = resolve_runtime_root().value();
  struct Case {
    std::string failed, running;
    bool kept;
  };
  const Case cases[] = {
      {"2.2.3", "2.2.2", true},   {"2.2.3", "2.2.3", false}, {"2.2.3", "v2.2.3", false},
      {"2.2.3", "2.3.0", false},  {"2.2.3", "2.2.10", false}, {"2.10.0", "2.9.9", true},
      {"2.2.3.1", "2.2.3", true}, {"2.2.3", "2.2.2.9", true},
  };
  for (const Case& c : cases) {
    write_bytes(root / "update-failure", c.failed + "\ncannot unpack the payload\n");
    auto first = updater::pending_update_failure(c.running);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->is_null(), !c.kept) << c.failed << " running " << c.running;
    // Whichever way it went, the next look agrees and leaves the file so.
    auto again = updater::pending_update_failure(c.running);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(fs::exists(root / "update-failure.notice"), c.kept) << c.failed << " running " << c.running;
    ASSERT_TRUE(updater::dismiss_update_failure());
  }
  // A notice kept by an older version ends at the start of the one it named.
  write_bytes(root / "update-failure", "2.2.3\n2.2.3 did not start (exit 101); back to 2.2.2\n");
  ASSERT_FALSE(updater::pending_update_failure("2.2.2")->is_null());
  // Starting 2.2.3 must delete the notice, not just hide it: when 2.2.2 asks again afterwards, it
  // finds nothing, although it is older than the version that failed.
  EXPECT_TRUE(updater::pending_update_failure("2.2.3")->is_null());
  EXPECT_FALSE(fs::exists(root / "update-failure.notice"));
  EXPECT_TRUE(updater::pending_update_failure("2.2.2")->is_null());
}
