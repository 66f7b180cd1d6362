#pragma once
// The tool's npm archive shipped with the program: status, install, update.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::quorlenix_cli {

inline constexpr std::string_view kPackagedCliVersion = "1.13.45";
inline constexpr std::string_view kPackagedCliArchiveName = "quorlenix-cli-1.13.45.tgz";

// The SHA-256 of the genuine archive, in hexadecimal (either case). Filled in
// by the packager together with the archive (see resources/README.md), here or
// with -DBUILDLOFT_PACKAGED_CLI_SHA256=<64 hex digits>. The placeholder
// matches no archive, so an unconfigured build never installs one.
#ifdef BUILDLOFT_PACKAGED_CLI_SHA256
#define BUILDLOFT_TEXT_OF(x) BUILDLOFT_TEXT_OF_(x)
#define BUILDLOFT_TEXT_OF_(x) #x
inline constexpr std::string_view kPackagedCliSha256 = BUILDLOFT_TEXT_OF(BUILDLOFT_PACKAGED_CLI_SHA256);
#undef BUILDLOFT_TEXT_OF_
#undef BUILDLOFT_TEXT_OF
#else
inline constexpr std::string_view kPackagedCliSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
#endif

inline constexpr std::chrono::seconds kNpmInstallLimit{180};
inline constexpr std::chrono::seconds kCliUpdateLimit{180};

struct BundledCliStatus {
  std::string version;
  bool available = false;
  bool installed = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> installed_path;
  bool current = false;
  std::optional<std::string> package_path;

  // version, available, installed, installedVersion, installedPath, current, packagePath
  ordered_json to_json() const;
};

// Folders searched for the archive, in order: <prefix>/share/io.quorlenix.buildloft/resources
// and <prefix>/share/io.quorlenix.buildloft (the program in <prefix>/bin), the
// program's folder + resources, the program's folder, the source tree's resources.
std::vector<std::filesystem::path> packaged_cli_folders();
// The first folder holding the archive as a regular file.
std::optional<std::filesystem::path> locate_packaged_cli();

BundledCliStatus get_bundled_cli_status();
// Checks the archive's digest, installs it with npm under ~/.local, finds the
// tool again and checks its version; a message text.
Result<std::string> install_bundled_cli();
// Runs the tool's own "update" and finds the tool again.
Result<std::string> run_quorlenix_update(const std::optional<std::string>& cli_path);

// SHA-256 of a file as 64 lower-case hexadecimal digits; the OS error text on failure.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// Tests only: where the archive is looked for and the digest it must have, in
// place of the built-in ones; nothing restores them.
struct PackagedCliSource {
  std::vector<std::filesystem::path> folders;
  std::string sha256;
};
void set_packaged_cli_source_for_tests(std::optional<PackagedCliSource> source);

}  // namespace buildloft::quorlenix_cli
