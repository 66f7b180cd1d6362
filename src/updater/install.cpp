// install_buildloft_update: the stored installer proved once more from the
// descriptor it is started from, then started detached from this process.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/ascii.hpp"
#include "core/atomic_file.hpp"
#include "core/fd.hpp"
#include "core/folders.hpp"
#include "core/process/child_prelude.hpp"
#include "core/process/environment.hpp"
#include "core/runtime_area.hpp"
#include "core/runtime_root.hpp"
#include "core/stored_file.hpp"
#include "core/utf8.hpp"
#include "updater/updater.hpp"

namespace buildloft::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashChunk = 65'536;

std::string_view line_at(std::string_view text, int index) {
  for (int i = 0; i < index; ++i) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  return trim_white_space(text.substr(0, text.find('\n')));
}

Result<std::string> hash_from(int fd) {
  (void)::sodium_init();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> chunk(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) break;
    crypto_hash_sha256_update(&state, chunk.data(), static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

constexpr std::string_view kUpdatedProcessVariable = "QUORLENIX_BUILDLOFT_UPDATED_PROCESS";

// "PID START-TIME" of this process (the start time from /proc, in clock
// ticks): the installer starts the new version once this process has ended,
// and a later process with the same number is not taken for it.
std::string this_process_identity() {
  std::ifstream in("/proc/self/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const auto after_name = stat.rfind(") ");
  if (after_name == std::string::npos) return {};
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  // The start time is field 22; the text after the name begins at field 3.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) return std::to_string(::getpid()) + " " + field;
  }
  return {};
}

// Moves a descriptor above the standard ones (in the child, before they are replaced).
int above_stdio(int fd) {
  if (fd > 2) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

[[noreturn]] void report_and_exit(int pipe_fd, int error) {
  while (::write(pipe_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts the open file `fd` itself in a session of its own, detached twice so
// it is nobody's child here; the exec's failure comes back through a pipe.
Status launch_detached(int fd, const std::string& program) {
  const char* argv[] = {program.c_str(), "--passive", "--relaunch", nullptr};
  // The environment the user started the application with, not the one its
  // own libraries were given.
  auto entries = process::environment_entries(process::inherited_environment());
  if (!entries) return fail("Failed to launch installer: the environment variable " + entries.error() + " is malformed");
  std::erase_if(*entries, [](const std::string& e) {
    return e.starts_with(kUpdatedProcessVariable) && e.size() > kUpdatedProcessVariable.size() &&
           e[kUpdatedProcessVariable.size()] == '=';
  });
  if (const std::string me = this_process_identity(); !me.empty())
    entries->push_back(std::string(kUpdatedProcessVariable) + "=" + me);
  std::vector<char*> envp;
  envp.reserve(entries->size() + 1);
  for (std::string& entry : *entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("Failed to launch installer: " + last_os_error());
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  // No handler of this process runs in the children before they reset them.
  sigset_t old_mask;
  process::block_all_signals(old_mask);
  const pid_t first = ::fork();
  const int fork_error = errno;
  if (first != 0) ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (first < 0) return fail("Failed to launch installer: " + os_error_text(fork_error));
  if (first == 0) {
    // Only async-signal-safe calls from here on.
    int report = above_stdio(write_end.get());
    if (report < 0) ::_exit(127);
    if (::setsid() < 0) report_and_exit(report, errno);
    const pid_t second = ::fork();
    if (second < 0) report_and_exit(report, errno);
    if (second > 0) ::_exit(0);

    int program_fd = above_stdio(fd);
    if (program_fd < 0) report_and_exit(report, errno);
    process::reset_signal_handlers();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) report_and_exit(report, errno);
    for (int target = 0; target <= 2; ++target)
      if (::dup2(null_fd, target) < 0) report_and_exit(report, errno);
    // Nothing else of this process reaches the installer; its own
    // descriptor stays open so that a "#!" script runs through /dev/fd.
    const int keep[] = {0, 1, 2, program_fd, report};
    process::close_other_descriptors(keep, std::size(keep));
    if (::fcntl(program_fd, F_SETFD, 0) != 0) report_and_exit(report, errno);
    process::unblock_all_signals();
    ::syscall(SYS_execveat, program_fd, "", argv, envp.data(), AT_EMPTY_PATH);
    report_and_exit(report, errno);
  }

  write_end.reset();
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(read_end.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) return fail("Failed to launch installer: " + os_error_text(error));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("Failed to launch installer: the installer could not be detached");
  return {};
}

}  // namespace

Status start_buildloft_installer(const fs::path& path, const ReleaseTrust& trust) {
  auto resolved = resolve_runtime_artifact(path, "updates");
  if (!resolved) return fail(resolved.error());
  const std::string ext = resolved->extension().string();
  const fs::path identity_path =
      resolved->parent_path() / (resolved->stem().string() + "." + (ext.empty() ? "" : ext.substr(1)) + ".sha256");
  // A removed identity is named as such, not as a missing artifact.
  struct stat id_st {};
  if (::lstat(identity_path.c_str(), &id_st) != 0 && errno == ENOENT)
    return fail("Downloaded installer identity is missing");
  auto identity_resolved = resolve_runtime_artifact(identity_path, "updates");
  if (!identity_resolved) return fail(identity_resolved.error());

  std::string identity;
  {
    auto text = read_stored_file(*identity_resolved, LastLink::Refuse);
    if (!text || !is_valid_utf8(*text)) return fail("Downloaded installer identity is missing");
    identity = std::move(*text);
  }
  const std::string_view expected = line_at(identity, 0);
  const std::string_view signature = line_at(identity, 1);
  if (!is_sha256_hex(expected)) return fail("Downloaded installer identity is malformed");

  // Everything below reads the one descriptor that is started at the end:
  // a file put in the installer's place later is never run.
  auto opened = open_stored_file(*resolved, LastLink::Refuse);
  if (!opened && opened.error() == EINVAL) return fail("Buildloft runtime artifact must be a regular file");
  if (!opened) return fail("Downloaded installer cannot be opened: " + os_error_text(opened.error()));
  const UniqueFd fd = std::move(opened->fd);

  auto digest = hash_from(fd.get());
  if (!digest) return fail("Downloaded installer cannot be verified: " + digest.error());
  if (!equal_ignoring_ascii_case(*digest, expected)) return fail("Downloaded installer changed after verification");

  Result<std::string> bytes = ::lseek(fd.get(), 0, SEEK_SET) == 0 ? read_all(fd.get())
                                                                   : Result<std::string>(fail(last_os_error()));
  if (!bytes) return fail("Downloaded installer cannot be read for signature verification: " + bytes.error());
  if (auto verified = verify_update_signature(*bytes, signature, trust); !verified) return fail(verified.error());
  std::string().swap(*bytes);

  if (::fchmod(fd.get(), 0700) != 0) return fail("Failed to launch installer: " + last_os_error());
  return launch_detached(fd.get(), resolved->string());
}

Status write_relaunch_args(const std::vector<std::string>& args) {
  auto root = resolve_runtime_root();
  if (!root) return fail(root.error());
  const fs::path file = *root / "relaunch-args";
  std::string text;
  for (const std::string& arg : args) {
    // One option a line: an option that cannot be written so is left out.
    if (arg.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) continue;
    text += arg;
    text += '\n';
  }
  if (text.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
    return {};
  }
  return write_file_atomically(file.string(), text);
}

bool is_per_user_installation(const fs::path& program, const fs::path& data_home) {
  std::error_code ec;
  const fs::path home = fs::weakly_canonical(data_home, ec);
  if (ec || home.empty()) return false;
  const fs::path versions = home / folders::kAppIdentifier / "versions";
  const fs::path relative = program.lexically_normal().lexically_relative(versions);
  if (relative.empty() || relative.is_absolute()) return false;
  // <version>/bin/buildloft, the version not a hidden (temporary) folder.
  const std::string first = relative.begin()->string();
  return first != ".." && first != "." && !first.starts_with('.') &&
         std::distance(relative.begin(), relative.end()) >= 2;
}

bool runs_per_user_installation() {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const auto data = folders::data_home();
  return data && is_per_user_installation(program, *data);
}

}  // namespace buildloft::updater
