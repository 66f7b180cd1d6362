/*
 * Checks that secrets are stored, read, replaced and deleted by entry name, and that a store which
 * cannot answer gives an error and never "absent". The vault's rules are tried on MemoryVault,
 * whose switches imitate a locked, failing or missing store. The same calls then go through
 * LibsecretBackend to a real Secret Service, on the run's session bus or on a PrivateBus with its
 * own daemons. Scenarios that need another bus run in a child process and collect mismatches in
 * Checks as text, since the parent sees only the exit code and stderr.
 */
#include "core/vault.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/uuid.hpp"
#include "support/memory_vault.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace buildloft;
using buildloft::testing::MemoryVault;

namespace {

const std::string kUnavailable(kVaultUnavailable);
const std::string kReadFailed(kVaultReadFailed);
const std::string kUpdateFailed(kVaultUpdateFailed);
const std::string kNotRunning(kVaultNotRunning);

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string error_of(const Status& s) { return s ? "ok" : s.error(); }

// "absent", "found:<secret>" or the error text.
std::string show(const Result<std::optional<std::string>>& r) {
  // Two layers: the outer one tells whether the read worked, the inner one whether an entry
  // exists. Keeping them apart lets a test see an empty secret as "found:" and a failed read as
  // its error text.
  if (!r) return r.error();
  return *r ? "found:" + **r : "absent";
}

// ---------------------------------------------------------------------------
// The vault's rules, on the in-memory store

TEST(Utf16Units, CountsCodeUnitsAndRefusesInvalidUtf8) {
  struct Case {
    std::string text;
    std::optional<std::size_t> units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9", 1},              // é
      {"\xe2\x82\xac", 1},          // €
      {"\xf0\x9f\x98\x80", 2},      // an emoji outside the BMP
      {std::string("a\0b", 3), 3},  // NUL is a character
      {"\xc3", std::nullopt},       // cut short
      {"\xc0\xaf", std::nullopt},   // overlong
      {"\xed\xa0\x80", std::nullopt},      // a surrogate
      {"\xf4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_units(c.text), c.units) << ::testing::PrintToString(c.text);
}

// A nullopt secret means delete, a text means store or replace. One vault is used throughout, so
// each step relies on the state that the step before left.
TEST(SecretVault, AbsentStoredReplacedAndDeleted) {
  MemoryVault m;
  EXPECT_EQ(show(read_vault_secret(m.vault, "v4-text")), "absent");

  ASSERT_TRUE(write_vault_secret(m.vault, "v4-text", "sk-first"));
  EXPECT_EQ(show(read_vault_secret(m.vault, "v4-text")), "found:sk-first");
  ASSERT_TRUE(write_vault_secret(m.vault, "v4-text", "sk-second"));
  EXPECT_EQ(show(read_vault_secret(m.vault, "v4-text")), "found:sk-second");
  EXPECT_EQ(show(read_vault_secret(m.vault, "other")), "absent");

  ASSERT_TRUE(write_vault_secret(m.vault, "v4-text", std::nullopt));
  EXPECT_EQ(show(read_vault_secret(m.vault, "v4-text")), "absent");
  // Deleting what is not there succeeds, as often as asked.
  EXPECT_TRUE(write_vault_secret(m.vault, "v4-text", std::nullopt));
  EXPECT_TRUE(write_vault_secret(m.vault, "never-stored", std::nullopt));

  // An empty text is a secret, not a deletion.
  ASSERT_TRUE(write_vault_secret(m.vault, "empty", ""));
  EXPECT_EQ(show(read_vault_secret(m.vault, "empty")), "found:");
}

TEST(SecretVault, SecretLimitIsCountedInUtf16CodeUnits) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // two code units
  // The limit is 1,280 units, and neither bytes nor characters would give these answers: 640 emoji
  // are 2,560 bytes and 640 characters but exactly 1,280 units. 1,278 + 2 = 1,280 fits, 1,279 + 2
  // = 1,281 does not.
  struct Case {
    const char* what;
    std::string secret;
    bool stored;
  } cases[] = {
      {"1,280 ASCII", repeat("k", 1280), true},
      {"1,281 ASCII", repeat("k", 1281), false},
      {"1,278 + one non-BMP", repeat("k", 1278) + emoji, true},
      {"1,279 + one non-BMP", repeat("k", 1279) + emoji, false},
      {"640 non-BMP", repeat(emoji, 640), true},
      {"1,280 two-byte characters", repeat("\xc3\xa9", 1280), true},
      {"invalid UTF-8", "sk-\xff", false},
  };
  for (const auto& c : cases) {
    MemoryVault m;
    // put goes round the vault's checks. With an old value in place, a refused write can be told
    // from one that deleted or overwrote it.
    m.backend.put("v4-text", "old");
    const auto r = write_vault_secret(m.vault, "v4-text", c.secret);
    if (c.stored) {
      EXPECT_TRUE(r) << c.what;
      EXPECT_EQ(m.backend.peek("v4-text"), c.secret) << c.what;
    } else {
      EXPECT_EQ(error_of(r), kUpdateFailed) << c.what;
      EXPECT_EQ(m.backend.peek("v4-text"), "old") << c.what << ": the old secret stays";
    }
  }
}

TEST(SecretVault, EntryNamesTheStoreCannotHoldAreUnavailable) {
  MemoryVault m;
  const std::string longest = repeat("e", 513);
  ASSERT_TRUE(write_vault_secret(m.vault, longest, "s"));
  EXPECT_EQ(show(read_vault_secret(m.vault, longest)), "found:s");

  // 513 ASCII characters are accepted as a name and 514 are refused, as are a NUL inside and
  // invalid UTF-8.
  for (const std::string& name : {repeat("e", 514), std::string("a\0b", 3), std::string("\xff")}) {
    const std::size_t before = m.backend.size();
    EXPECT_EQ(show(read_vault_secret(m.vault, name)), kUnavailable);
    EXPECT_EQ(error_of(write_vault_secret(m.vault, name, "s")), kUnavailable);
    EXPECT_EQ(error_of(write_vault_secret(m.vault, name, std::nullopt)), kUnavailable);
    EXPECT_EQ(m.backend.size(), before) << "the store is not touched";
  }
}

TEST(SecretVault, LockedOrUnreachableStoreIsAnErrorNeverAbsent) {
  MemoryVault m;
  m.backend.put("v4-text", "sk-kept");

  // One switch is set at a time, so that each error text has a single cause. peek still gives the
  // value while they are set, which shows that the refused writes left it alone.
  m.backend.locked = true;
  EXPECT_EQ(show(read_vault_secret(m.vault, "v4-text")), kReadFailed);
  EXPECT_EQ(error_of(write_vault_secret(m.vault, "v4-text", "sk-new")), kUpdateFailed);
  EXPECT_EQ(error_of(write_vault_secret(m.vault, "v4-text", std::nullopt)), kUpdateFailed);
  EXPECT_EQ(m.backend.peek("v4-text"), "sk-kept");

  m.backend.locked = false;
  m.backend.unavailable = true;
  EXPECT_EQ(show(read_vault_secret(m.vault, "v4-text")), kReadFailed);
  // An entry that was never stored gives the same error: a store that cannot be asked says nothing
  // about absence.
  EXPECT_EQ(show(read_vault_secret(m.vault, "missing")), kReadFailed);
  EXPECT_EQ(error_of(write_vault_secret(m.vault, "v4-text", "sk-new")), kUpdateFailed);
  EXPECT_EQ(error_of(write_vault_secret(m.vault, "missing", std::nullopt)), kUpdateFailed);
  EXPECT_EQ(m.backend.peek("v4-text"), "sk-kept");

  // No Secret Service at all: nothing to unlock, the texts say what is missing.
  m.backend.unavailable = false;
  m.backend.not_running = true;
  EXPECT_EQ(show(read_vault_secret(m.vault, "v4-text")), kNotRunning);
  EXPECT_EQ(error_of(write_vault_secret(m.vault, "v4-text", "sk-new")), kNotRunning);
  EXPECT_EQ(error_of(write_vault_secret(m.vault, "v4-text", std::nullopt)), kNotRunning);
  EXPECT_EQ(m.backend.peek("v4-text"), "sk-kept");
}

TEST(SecretVault, StoredSecretThatIsNotTextIsAReadError) {
  MemoryVault m;
  // Put straight into the backend, since write_vault_secret refuses invalid UTF-8. The read checks
  // the bytes again and does not pass them on.
  m.backend.put("v4-text", "\xfe\xff");
  EXPECT_EQ(show(read_vault_secret(m.vault, "v4-text")), kReadFailed);
}

// ---------------------------------------------------------------------------
// The Secret Service for real

std::string unique_entry() { return "buildloft-test-" + random_uuid_hyphenated(); }

// Asks the bus daemon whether the name has an owner, which unlike a call to the service itself
// does not start one. A call that fails or takes longer than 5 seconds also answers false.
bool secret_service_on(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  // The call consumed the floating parameter variant, so the reply is all there is to release.
  g_variant_unref(reply);
  return owned;
}

// Failed checks of a scenario that runs in a child process, as text.
struct Checks {
  std::string failures;
  void equal(const std::string& what, const std::string& got, const std::string& want) {
    // Both texts are cut to 80 bytes, as the long key would fill the report. The comparison itself
    // uses the full texts.
    if (got != want) failures += what + ": got \"" + got.substr(0, 80) + "\", want \"" + want.substr(0, 80) + "\"\n";
  }
};

// Store, read back, replace, delete and delete again under one fresh entry.
void exercise_store(Checks& c) {
  LibsecretBackend backend{std::string(kByokVaultService)};
  SecretVault vault(backend);
  // A random name keeps the run away from entries that a real keyring on the session bus may hold.
  const std::string entry = unique_entry();
  // 3 for "sk-", 2 for the emoji, 1 for "-" and 1,274 for the x's make 1,280. One x more is
  // refused further down, and the old value must survive that.
  const std::string emoji_key = "sk-\xf0\x9f\x98\x80-" + repeat("x", 1274);  // 1,280 code units

  c.equal("fresh", show(read_vault_secret(vault, entry)), "absent");
  c.equal("store", error_of(write_vault_secret(vault, entry, "sk-first")), "ok");
  c.equal("read", show(read_vault_secret(vault, entry)), "found:sk-first");
  c.equal("replace", error_of(write_vault_secret(vault, entry, emoji_key)), "ok");
  c.equal("read replaced", show(read_vault_secret(vault, entry)), "found:" + emoji_key);
  c.equal("too long", error_of(write_vault_secret(vault, entry, emoji_key + "x")), kUpdateFailed);
  c.equal("kept", show(read_vault_secret(vault, entry)), "found:" + emoji_key);

  // Entries of another service are apart.
  LibsecretBackend account{"io.quorlenix.buildloft.test-account"};
  c.equal("other service", show(account.lookup(entry)), "absent");

  // This also leaves nothing behind in a keyring that outlives the test.
  c.equal("delete", error_of(write_vault_secret(vault, entry, std::nullopt)), "ok");
  c.equal("read deleted", show(read_vault_secret(vault, entry)), "absent");
  c.equal("delete again", error_of(write_vault_secret(vault, entry, std::nullopt)), "ok");
  // The vault reports success for an entry that is not there, so only the backend can show the
  // difference. An error from clear gives "other" too.
  c.equal("backend sees none", backend.clear(entry) == SecretBackend::Cleared::NotFound ? "not found" : "other",
          "not found");
}

// Every operation says that no vault is running, never that one is locked.
void expect_unreachable(Checks& c) {
  LibsecretBackend backend{std::string(kByokVaultService)};
  SecretVault vault(backend);
  c.equal("read", show(read_vault_secret(vault, "v4-text")), kNotRunning);
  c.equal("read missing", show(read_vault_secret(vault, unique_entry())), kNotRunning);
  c.equal("store", error_of(write_vault_secret(vault, "v4-text", "sk-x")), kNotRunning);
  c.equal("delete", error_of(write_vault_secret(vault, "v4-text", std::nullopt)), kNotRunning);
  // The name is judged before the store is asked, so the answer is kUnavailable even with no
  // service running.
  c.equal("long name", show(read_vault_secret(vault, std::string(514, 'e'))), kUnavailable);
}

TEST(LibsecretBackend, StoresReadsReplacesAndDeletesOnTheSessionBus) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run inside dbus-run-session)";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const bool running = bus && secret_service_on(bus);
  if (bus) g_object_unref(bus);
  if (!running) GTEST_SKIP() << "no Secret Service on the session bus (scripts/test starts gnome-keyring)";
  Checks c;
  exercise_store(c);
  EXPECT_EQ(c.failures, "");
}

// A D-Bus daemon of the test's own, optionally with a keyring unlocked by a
// known password. Both are children of the test and end with it.
class PrivateBus {
 public:
  ~PrivateBus() { stop(); }

  void stop() {
    // The keyring ends first, as it is a client of the daemon. Only a positive pid is signalled,
    // because kill with -1 would reach every process the user may signal. Setting the pid to -1
    // afterwards lets a second stop pass over it.
    for (pid_t* pid : {&keyring_, &daemon_}) {
      if (*pid > 0) {
        ::kill(*pid, SIGTERM);
        ::waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    dir_.clear();
  }

  // "" once the bus (and the keyring) answer, else what failed.
  std::string start(bool keyring) {
    const char* base = std::getenv("BUILDLOFT_TEST_SCRATCH");
    if (!base || !*base) return "BUILDLOFT_TEST_SCRATCH is not set";
    // Short: the socket paths must fit a sockaddr_un.
    dir_ = fs::path(base) / ("bus-" + random_uuid_simple().substr(0, 12));
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    address_ = "unix:path=" + (dir_ / "bus").string();
    {
      // No service folders: nothing is started on demand.
      std::ofstream config(dir_ / "bus.conf");
      config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>"
             << address_
             << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                "</policy></busconfig>\n";
    }
    // The stream was closed at the end of the block above, so the daemon finds the whole file.
    const std::string config_arg = "--config-file=" + (dir_ / "bus.conf").string();
    // With --nofork the daemon stays the process that was spawned, so the pid kept here is the one
    // that stop has to end.
    daemon_ = spawn({"dbus-daemon", config_arg, "--nofork", "--nopidfile"}, environ, -1);
    if (daemon_ <= 0) return "could not start dbus-daemon";
    if (!wait_for([&] { return fs::exists(dir_ / "bus"); })) return "dbus-daemon did not listen";
    if (!keyring) return "";

    return start_keyring(true);
  }

  // Ends the keyring and starts it again without its password, as at a log-in
  // that did not unlock it: the login collection is read back locked from disk.
  std::string restart_keyring_locked() {
    if (keyring_ > 0) {
      ::kill(keyring_, SIGTERM);
      ::waitpid(keyring_, nullptr, 0);
      keyring_ = -1;
    }
    // Without this wait the old owner could still hold the name, and start_keyring would take it
    // for the new daemon.
    if (!owned_name(false)) return "the ended keyring still holds its name";
    // The shared proxy and its transfer session belonged to the ended daemon.
    secret_service_disconnect();
    return start_keyring(false);
  }

  const std::string& address() const { return address_; }

 private:
  std::string start_keyring(bool unlock) {
    // This is the whole environment, not an addition to the test's own. HOME and the XDG folders
    // lie in dir_, so the user's keyring stays untouched, and a restart finds the collection that
    // the first run saved.
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + address_,
                                    "HOME=" + dir_.string(),
                                    "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                    "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    // envp points into the strings of env, so env may not change until spawn has returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    // O_CLOEXEC keeps the write end out of the child. If the child held a copy, it would never see
    // the end of its own standard input.
    if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    // With this option the daemon takes the login keyring's password from standard input, which is
    // why the pipe is written and then closed below. Without it the input is empty and the keyring
    // stays locked.
    if (unlock) argv.push_back("--unlock");
    keyring_ = spawn(argv, envp.data(), in[0]);
    ::close(in[0]);
    if (unlock) {
      const std::string password = "buildloft-tests";
      (void)!::write(in[1], password.data(), password.size());
    }
    ::close(in[1]);
    if (keyring_ <= 0) return "could not start gnome-keyring-daemon";
    return owned_name(true) ? "" : "gnome-keyring-daemon did not take its name";
  }

  // Waits until the Secret Service's name is owned (or free).
  bool owned_name(bool owned) {
    // A connection of its own to address_, as the shared one of g_bus_get_sync would follow this
    // process's environment. The MESSAGE_BUS_CONNECTION flag makes GIO send the Hello call, which
    // a bus daemon expects before any other.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    const bool reached = wait_for([&] { return secret_service_on(bus) == owned; });
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return reached;
  }

 public:

  static bool installed(const char* program) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
      if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
    return false;
  }

 private:
  // argv is taken by value because args points into its strings, and those must be writable and
  // live until posix_spawnp returns. The result is -1 if nothing was started, never an error code.
  static pid_t spawn(std::vector<std::string> argv, char* const* envp, int stdin_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative stdin_fd leaves the standard input as inherited. The copy made by dup2 does not
    // carry the close-on-exec flag, so the pipe reaches the program as descriptor 0.
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    // Never the test's own output: a daemon must not hold a reader's pipe open.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  template <class F>
  static bool wait_for(F ready) {
    // 6,000 rounds of 10 ms give about 60 seconds, plus the time that ready itself takes.
    for (int i = 0; i < 6000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t keyring_ = -1;
};

// Runs `scenario` in a child process whose session bus is `bus_address`, or a
// private bus (with a keyring when asked) when it is empty. The child's
// libsecret knows no other bus; it reports failed checks on stderr.
template <class F>
void run_in_child(const std::string& bus_address, bool keyring, F scenario) {
  // The threadsafe style runs the test binary afresh and goes through this test again up to the
  // EXPECT_EXIT, so the child starts without threads or connections of the parent. Code ahead of
  // the call in a test therefore runs in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failures = [&]() -> std::string {
          // The lambda is there for its scope: bus is destroyed on leaving it, which ends the
          // daemons. std::_Exit further down runs no destructors and would leave them running.
          PrivateBus bus;
          std::string address = bus_address;
          if (address.empty()) {
            if (std::string started = bus.start(keyring); !started.empty()) return "start: " + started + "\n";
            address = bus.address();
          }
          ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
          // GIO makes one shared session connection and keeps it, so the address has to be in the
          // environment before the scenario's first call.
          Checks c;
          if constexpr (std::is_invocable_v<F, Checks&, PrivateBus&>)
            scenario(c, bus);
          else
            scenario(c);
          return c.failures;
        }();
        std::fprintf(stderr, "%s", failures.empty() ? "scenario passed\n" : failures.c_str());
        std::fflush(stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "scenario passed");
}

TEST(LibsecretBackend, NoSecretServiceIsAnErrorNeverAbsent) {
  {
    SCOPED_TRACE("a session bus that is not there");
    run_in_child("unix:path=/nonexistent/buildloft/bus", false, expect_unreachable);
  }
  if (!PrivateBus::installed("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  SCOPED_TRACE("a session bus without a Secret Service");
  run_in_child("", false, expect_unreachable);
}

TEST(LibsecretBackend, KeyringWorksAndItsLockIsAnErrorNeverAbsent) {
  if (!PrivateBus::installed("dbus-daemon") || !PrivateBus::installed("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
  run_in_child("", true, [](Checks& c) {
    exercise_store(c);
    LibsecretBackend backend{std::string(kByokVaultService)};
    SecretVault vault(backend);
    c.equal("store before locking", error_of(write_vault_secret(vault, "v4-text", "sk-kept")), "ok");

    // Lock the default collection (locking never prompts).
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    SecretCollection* collection =
        service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                                   &error)
                : nullptr;
    if (!collection) {
      // A null collection can come without an error, when the default alias names none, so error
      // is tested before its message is read.
      c.failures += std::string("no default collection: ") + (error ? error->message : "") + "\n";
      return;
    }
    GList* objects = g_list_append(nullptr, collection);
    const int locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    // Frees the list's node only; the collection has its own reference to drop.
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    // The call gives the number of objects locked, or -1 on failure. 0 ends the scenario too, as
    // the checks below need the lock.
    if (locked < 1) {
      c.failures += std::string("could not lock: ") + (error ? error->message : "") + "\n";
      return;
    }

    c.equal("read locked", show(read_vault_secret(vault, "v4-text")), kReadFailed);
    c.equal("replace locked", error_of(write_vault_secret(vault, "v4-text", "sk-new")), kUpdateFailed);
    c.equal("delete locked", error_of(write_vault_secret(vault, "v4-text", std::nullopt)), kUpdateFailed);
    c.equal("store into locked", error_of(write_vault_secret(vault, "other", "sk-new")), kUpdateFailed);
    // Behind a locked collection, absent cannot be told from hidden.
    c.equal("read never stored", show(read_vault_secret(vault, unique_entry())), kReadFailed);
    c.equal("delete never stored", error_of(write_vault_secret(vault, unique_entry(), std::nullopt)), kUpdateFailed);
  });
}

// A login collection that is locked when the keyring starts hides its items
// from a search by the schema's name: they read as locked, never as absent,
// and nothing is deleted or reported deleted.
TEST(LibsecretBackend, ACollectionLockedAtLogInIsAnErrorNeverAbsent) {
  if (!PrivateBus::installed("dbus-daemon") || !PrivateBus::installed("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
  run_in_child("", true, [](Checks& c, PrivateBus& bus) {
    const std::string account_service = "io.quorlenix.buildloft.test-account";
    {
      // This scope ends the first backends, so those used after the restart are made anew.
      LibsecretBackend backend{std::string(kByokVaultService)};
      SecretVault vault(backend);
      c.equal("store", error_of(write_vault_secret(vault, "v4-text", "sk-kept")), "ok");
      LibsecretBackend account{account_service};
      c.equal("store session", error_of(account.store("portal-session", "token")), "ok");
    }
    if (std::string restarted = bus.restart_keyring_locked(); !restarted.empty()) {
      c.failures += "restart: " + restarted + "\n";
      return;
    }
    LibsecretBackend backend{std::string(kByokVaultService)};
    SecretVault vault(backend);
    // The backend gives its own reason, which the vault turns into kReadFailed or kUpdateFailed.
    // Both levels are checked.
    const auto raw = backend.lookup("v4-text");
    c.equal("backend read", raw ? "no error" : raw.error(), "the item is locked");
    c.equal("read stored", show(read_vault_secret(vault, "v4-text")), kReadFailed);
    c.equal("read never stored", show(read_vault_secret(vault, unique_entry())), kReadFailed);
    c.equal("delete stored", error_of(write_vault_secret(vault, "v4-text", std::nullopt)), kUpdateFailed);
    c.equal("delete never stored", error_of(write_vault_secret(vault, unique_entry(), std::nullopt)), kUpdateFailed);
    c.equal("replace", error_of(write_vault_secret(vault, "v4-text", "sk-new")), kUpdateFailed);
    LibsecretBackend account{account_service};
    const auto session = account.lookup("portal-session");
    c.equal("session read", session ? "no error" : session.error(), "the item is locked");
    const auto cleared = account.clear("portal-session");
    c.equal("session cleared", cleared ? "no error" : cleared.error(), "the item is locked");
    // No item is found for this name, but behind a locked collection that proves nothing, so the
    // answer names the collection and not an item.
    const auto never = account.clear(unique_entry());
    c.equal("never stored cleared", never ? "no error" : never.error(), "the default collection is locked");
  });
}

}  // namespace
