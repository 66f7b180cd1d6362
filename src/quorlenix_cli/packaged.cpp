/*
 * Reports on, installs and updates the command-line tool, using an npm archive kept near the
 * program. Installation has a fixed order: find the archive, compare its SHA-256, run npm, clear
 * the discovery cache, then discover the tool again and compare versions. Status, install and
 * update all rely on discover_cli, so they report a launcher that really answered, not what npm or
 * the updater printed. A test source, guarded by source_mutex, replaces both the folder list and
 * the expected digest.
 */
#include "quorlenix_cli/packaged.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/fd.hpp"
#include "core/folders.hpp"
#include "core/os_path.hpp"
#include "core/search_path.hpp"
#include "core/stored_file.hpp"
#include "quorlenix_cli/command_line.hpp"
#include "quorlenix_cli/discovery.hpp"
#include "core/process/supervise.hpp"

namespace buildloft::quorlenix_cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotFoundText = "Bundled Quorlenix CLI package was not found.";

std::mutex source_mutex;
std::optional<PackagedCliSource> test_source;

// Reads the link to the running executable, so the answer does not depend on the working directory
// or on how the program was started.
std::optional<fs::path> program_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return std::nullopt;
  return exe.parent_path();
}

// The source tree this file was built from, when the compiler named it absolutely.
std::optional<fs::path> source_resources() {
  const fs::path self(__FILE__);
  if (!self.is_absolute()) return std::nullopt;
  // Three steps up: /w/src/quorlenix_cli/packaged.cpp leads to /w, and so to /w/resources.
  return self.parent_path().parent_path().parent_path() / "resources";
}

// Returns a copy made under the lock, so a later change of the test source cannot touch the text
// in use.
std::string expected_digest() {
  std::lock_guard lock(source_mutex);
  return test_source ? test_source->sha256 : std::string(kPackagedCliSha256);
}

}  // namespace

ordered_json BundledCliStatus::to_json() const {
  ordered_json out;
  out["version"] = version;
  out["available"] = available;
  out["installed"] = installed;
  // Absent values are written as null, not left out, so the object has the same keys in every
  // state.
  out["installedVersion"] = installed_version ? ordered_json(*installed_version) : ordered_json(nullptr);
  out["installedPath"] = installed_path ? ordered_json(*installed_path) : ordered_json(nullptr);
  out["current"] = current;
  out["packagePath"] = package_path ? ordered_json(*package_path) : ordered_json(nullptr);
  return out;
}

std::vector<fs::path> packaged_cli_folders() {
  {
    std::lock_guard lock(source_mutex);
    // Replaces the whole list, so with an empty one no archive is found.
    if (test_source) return test_source->folders;
  }
  std::vector<fs::path> out;
  if (auto bin = program_folder()) {
    // A program in /opt/x/bin gives /opt/x/share, followed by the application's identifier.
    const fs::path share = bin->parent_path() / "share" / folders::kAppIdentifier;
    out.push_back(share / "resources");
    out.push_back(share);
    out.push_back(*bin / "resources");
    out.push_back(*bin);
  }
  if (auto src = source_resources()) out.push_back(*src);
  return out;
}

std::optional<fs::path> locate_packaged_cli() {
  for (const auto& folder : packaged_cli_folders()) {
    // Made absolute so that npm gets a path that holds in any working directory; folders from a
    // test source may be relative.
    const fs::path archive = fs::absolute(folder / kPackagedCliArchiveName);
    if (is_regular_file_path(archive.native())) return archive;
  }
  return std::nullopt;
}

Result<std::string> sha256_file_hex(const fs::path& file) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is an error
  // and repeated calls are fine.
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  auto opened = open_stored_file(file);
  if (!opened) return fail(os_error_text(opened.error()));
  const int fd = opened->fd.get();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<unsigned char, 65536> buffer;
  for (;;) {
    // Hashes in pieces of up to 64 KiB, so memory use does not grow with the file. A short read is
    // normal: just the n bytes received are added, and 0 means the end.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_final(&state, digest.data());
  // 32 digest bytes become 64 digits, plus one place for the NUL that sodium_bin2hex writes.
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex;
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data());
}

BundledCliStatus get_bundled_cli_status() {
  BundledCliStatus status;
  status.version = std::string(kPackagedCliVersion);
  const auto archive = locate_packaged_cli();
  // May run launchers when the cache has expired, so asking for the status can take several
  // seconds.
  const auto found = discover_cli();
  status.available = archive && is_regular_file_path(archive->native());
  if (found) {
    status.installed = true;
    status.installed_version = found->version;
    status.installed_path = found->path;
    // Equality, not order: a newer tool, say 1.14.0 beside the packaged 1.13.45, is installed but
    // not current.
    status.current = found->version == kPackagedCliVersion;
  }
  if (archive) status.package_path = archive->string();
  return status;
}

Result<std::string> install_bundled_cli() {
  const auto archive = locate_packaged_cli();
  if (!archive || !is_regular_file_path(archive->native())) return fail(kNotFoundText);

  // The digest is checked before npm is looked for or sees the archive.
  auto digest = sha256_file_hex(*archive);
  if (!digest) return fail(digest.error());
  const std::string expected = expected_digest();
  // The configured digest may be in upper case, while sha256_file_hex writes lower case.
  if (!equal_ignoring_ascii_case(expected, *digest))
    return fail(fmt::format("Bundled CLI checksum mismatch (expected {}, got {})", expected, *digest));

  if (!find_on_search_path("npm")) return fail("Node.js/npm is required to install the bundled CLI.");
  const auto home = folders::home();
  if (!home) return fail("Could not resolve home directory");

  // A user prefix: the launcher lands in ~/.local/bin, no root needed.
  const auto command = build_cli_command("npm", {"install", "--global", "--prefix", (*home / ".local").string(),
                                                 "--no-audit", "--no-fund", archive->string()});
  auto output = process::run_command_with_timeout(command, kNpmInstallLimit);
  if (!output) return fail(output.error());

  // Without this, discover_cli could return the version found up to 300 seconds before npm ran, or
  // a "none found" up to 15 seconds old.
  clear_cli_discovery_cache();
  const auto found = discover_cli();
  if (!found) return fail("npm completed, but Buildloft could not execute any Quorlenix CLI installation");
  // Discovery picks the highest version among its candidates, not the copy npm just wrote. With
  // 1.14.0 elsewhere on PATH, a completed install of 1.13.45 ends here, and the message names the
  // path that won.
  if (found->version != kPackagedCliVersion)
    return fail(fmt::format("npm completed, but the active CLI is still {} at {}; expected {}", found->version,
                            found->path, kPackagedCliVersion));
  return fmt::format("Installed and verified Quorlenix CLI {} at {}.\n{}", kPackagedCliVersion, found->path,
                     *output);
}

Result<std::string> run_quorlenix_update(const std::optional<std::string>& cli_path) {
  const std::string program = resolve_cli_program(cli_path);
  // Tested before launching, so the user gets the install address instead of a failed start.
  if (cli_tool_missing(program)) return fail(cli_not_found_install_text());
  auto output = process::run_command_with_timeout(build_cli_command(program, {"update"}), kCliUpdateLimit);
  if (!output) return fail(output.error());

  clear_cli_discovery_cache();
  // The version is reported but not compared with the earlier one, so an update that had nothing
  // to do also succeeds.
  const auto found = discover_cli();
  if (!found) return fail("Update completed, but Buildloft could not execute the updated CLI");
  return fmt::format("{}\nActive CLI verified: {} at {}", *output, found->version, found->path);
}

// An empty optional brings the built-in folders and digest back into use.
void set_packaged_cli_source_for_tests(std::optional<PackagedCliSource> source) {
  std::lock_guard lock(source_mutex);
  test_source = std::move(source);
}

}  // namespace buildloft::quorlenix_cli
