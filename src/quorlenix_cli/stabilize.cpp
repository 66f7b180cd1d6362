/*
 * Validates a Node project by running whichever of its lint, typecheck, check and build scripts
 * package.json defines, stopping at the first failure. A direct run works in the given folder. A
 * sandbox run first copies that folder into a fresh runtime run, refusing links, special files and
 * trees beyond the limits, and installs dependencies from the lock file when the manifest names
 * some. The run object must outlive the npm processes, since they work inside its folder. A
 * project with nothing to run, or with a failing script, gives an outcome with success false
 * rather than an error.
 */
#include "quorlenix_cli/stabilize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "command/table.hpp"
#include "core/ascii.hpp"
#include "core/fd.hpp"
#include "core/stored_file.hpp"
#include "core/json.hpp"
#include "core/os_path.hpp"
#include "core/process/environment.hpp"
#include "core/runtime_area.hpp"
#include "core/runtime_root.hpp"
#include "core/utf8.hpp"

namespace buildloft::quorlenix_cli {

namespace {

namespace fs = std::filesystem;
using process::ProcessCommand;
using process::ProcessOutcome;
using process::StorageGrowthMonitor;

// The order here is the order in which the scripts run, whatever their order in package.json.
constexpr std::array<std::string_view, 4> kScripts = {"lint", "typecheck", "check", "build"};
constexpr std::array<std::string_view, 2> kDependencyMembers = {"dependencies", "devDependencies"};
// Written in upper case because inherited names are raised to upper case before they are looked up
// here.
constexpr std::array<std::string_view, 11> kKeptVariables = {"CI",     "TZ",      "PATH",     "LANG",
                                                             "WINDIR", "LC_ALL",  "PATHEXT",  "COMSPEC",
                                                             "LANGUAGE", "LC_CTYPE", "SYSTEMROOT"};
// Exceptions to the rule that names beginning with a dot stay out of the copy; a dot file the
// scripts need must be listed here.
constexpr std::array<std::string_view, 6> kKeptDotFiles = {".eslintrc.json", ".eslintrc.js", ".eslintrc.cjs",
                                                           ".eslintignore",  ".prettierrc",  ".prettierrc.json"};
// Compared with the exact name at every depth, for files as well as folders: "src/build" is left
// out, "Build" is copied.
constexpr std::array<std::string_view, 7> kLeftOutNames = {"node_modules", "target", "dist",    "build",
                                                           ".git",         ".next",  "coverage"};

constexpr const char* kSandboxLabel = "[isolated project] ";
constexpr const char* kValidationTmp = ".buildloft-validation-tmp";
constexpr const char* kNpmCache = ".buildloft-npm-cache";
constexpr const char* kProjectFolder = "project";

constexpr const char* kNoPackageText =
    "Validation skipped: no package.json. Review these files with the agent before applying an automated code plan.";
constexpr const char* kNoScriptText =
    "Validation skipped: define a lint, typecheck, check or build script before automated application.";
constexpr const char* kNoLockText =
    "Validation unavailable: the isolated npm environment requires package-lock.json. No source changes were "
    "accepted.";
constexpr const char* kContractText = "Workspace sandbox exceeds the 10,000-file or 256 MiB contract";

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The names in the list go first, then the dot rule: ".env" is left out, ".prettierrc" is copied.
bool left_out(std::string_view name) {
  if (one_of(name, kLeftOutNames)) return true;
  return name.starts_with('.') && !one_of(name, kKeptDotFiles);
}

// ---- The copy ------------------------------------------------------------------------

struct CopyBudget {
  // Relative paths met so far, folders included, with "/" as separator and ASCII letters in lower
  // case; used to find names that differ only in case.
  std::unordered_set<std::string> keys;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // Both limits are inclusive: a tree exactly at a limit still passes.
  bool within() const { return files <= kSandboxFileLimit && bytes <= kSandboxByteLimit; }
};

// Copies one tree, working from open folder descriptors instead of full paths, so a parent folder
// renamed or replaced during the copy cannot redirect it. One object serves one copy: the budget
// and the seen paths gather over the whole recursion and are not reset. The first refusal or
// system error ends the copy and leaves what was already written for the caller to remove.
class SandboxCopy {
 public:
  explicit SandboxCopy(std::string source_root) : source_root_(std::move(source_root)) {}

  // Copies the folder `src` (relative path `rel`, empty at the root) into `dst`.
  Status copy_folder(int src, int dst, const std::string& rel, int depth) {
    // The root has depth 0, so the deepest folder accepted is at the limit minus one.
    if (depth >= kSandboxDepthLimit) return fail("Workspace sandbox exceeds the maximum directory depth");
    auto listed = runtime_detail::list_entries(src);
    if (!listed) return fail(os_error_text(listed.error().error));
    std::vector<std::string> names;
    names.reserve(listed->size());
    for (auto& e : *listed) names.push_back(std::move(e.name));
    // Sorting makes the walk independent of the order the file system lists entries in, so the
    // same tree meets the same refusal first.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
      // Skipped before any check, so a link named "node_modules" or a socket with a dot name does
      // not fail the copy.
      if (left_out(utf8_lossy(name))) continue;
      const std::string entry_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
      if (S_ISLNK(st.st_mode)) return fail(link_text(entry_rel));

      const std::string rel_text = utf8_lossy(entry_rel);
      std::string key = rel_text;
      // A file named "Src\A.ts" and a path "src/a.ts" both give the key "src/a.ts", so the second
      // one met is refused. On a system that ignores case or reads "\" as a separator they would
      // be one file.
      std::replace(key.begin(), key.end(), '\\', '/');
      for (char& c : key) c = ascii_lower(c);
      if (!budget_.keys.insert(std::move(key)).second)
        return fail("Workspace sandbox rejects a case-colliding entry: " + rel_text);

      if (S_ISDIR(st.st_mode)) {
        if (auto r = copy_subfolder(src, dst, name, entry_rel, st, depth); !r) return r;
      } else if (S_ISREG(st.st_mode)) {
        if (auto r = copy_file(src, dst, name, entry_rel); !r) return r;
      } else {
        return fail(special_text(entry_rel));
      }
    }
    return {};
  }

 private:
  // Used in messages only, hence the conversion to valid UTF-8; files are opened by their raw
  // names.
  std::string full_path(const std::string& rel) const { return utf8_lossy(source_root_ + "/" + rel); }
  std::string link_text(const std::string& rel) const {
    return "Workspace sandbox rejects link entry: " + full_path(rel);
  }
  std::string special_text(const std::string& rel) const {
    return "Workspace sandbox rejects a special file: " + full_path(rel);
  }
  std::string oversized_text(const std::string& rel) const {
    return "Workspace sandbox rejects oversized file: " + full_path(rel);
  }

  Status copy_subfolder(int src, int dst, const std::string& name, const std::string& rel, const struct stat& st,
                        int depth) {
    // Owner rights are added so that entries can be created inside: a source folder of mode 0555
    // is made with 0755, less what the umask removes.
    if (::mkdirat(dst, name.c_str(), (st.st_mode & 0777) | S_IRWXU) != 0) return fail(last_os_error());
    // Opened without following: a link swapped in after the check is refused, not entered.
    UniqueFd child_src(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child_src) {
      if (errno == ELOOP) return fail(link_text(rel));
      if (errno == ENOTDIR) return fail(special_text(rel));
      return fail(last_os_error());
    }
    UniqueFd child_dst(::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child_dst) return fail(last_os_error());
    // Both descriptors stay open until the subfolder is done, so each level of nesting holds two;
    // the depth limit bounds their number.
    return copy_folder(child_src.get(), child_dst.get(), rel, depth + 1);
  }

  // One descriptor for the checks and the copy, so what is copied is what was checked.
  Status copy_file(int src, int dst, const std::string& name, const std::string& rel) {
    // O_NONBLOCK keeps the open from hanging if a named pipe has taken the file's place since the
    // check, and O_NOCTTY keeps a terminal from becoming the controlling one. The fstat below then
    // refuses either.
    UniqueFd in(::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) {
      if (errno == ELOOP) return fail(link_text(rel));
      return fail(last_os_error());
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(last_os_error());
    if (!S_ISREG(st.st_mode)) return fail(special_text(rel));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kSandboxFileSizeLimit) return fail(oversized_text(rel));
    // Counted before copying, so a file that would break the contract is refused before its bytes
    // are written.
    budget_.files += 1;
    budget_.bytes = runtime_detail::saturating_add(budget_.bytes, size);
    if (!budget_.within()) return fail(kContractText);
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

    // O_EXCL makes an entry that already exists an error instead of overwriting it. The file stays
    // private to the owner until its contents are complete; the source's mode is set afterwards.
    UniqueFd out(::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(last_os_error());
    auto copied = copy_contents(in.get(), out.get());
    if (!copied) return fail(copied.error());
    // Catches a file that grew past the limit after its size was read; the copy stops one byte
    // beyond the limit, which is enough to tell.
    if (*copied > kSandboxFileSizeLimit) return fail(oversized_text(rel));
    if (*copied != size) {
      // The file changed size while it was copied: count what was copied.
      budget_.bytes = runtime_detail::saturating_add(budget_.bytes - std::min(budget_.bytes, size), *copied);
      if (!budget_.within()) return fail(kContractText);
    }
    // Set after the last write, which would otherwise replace the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.get(), st.st_mode & 0777) != 0 || ::futimens(out.get(), times) != 0)
      return fail(last_os_error());
    // Closed by hand because a write error may show up only at close, and a destructor could not
    // report it.
    if (auto closed = out.close(); !closed) return closed;
    return {};
  }

  // Copies until the end of `in` or one byte past the size limit; the bytes copied.
  Result<std::uint64_t> copy_contents(int in, int out) {
    std::uint64_t copied = 0;
    bool by_range = true;
    while (copied <= kSandboxFileSizeLimit) {
      // Asks for at most one byte beyond the limit in total. With a limit of 10 and 10 bytes
      // copied, want is 1: a file that ends there gives 0 and passes, a longer one brings the
      // count to 11 and ends the loop.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kSandboxFileSizeLimit + 1 - copied,
                                                                                  8 * 1024 * 1024));
      ssize_t n;
      if (by_range) {
        // The null offsets make the kernel use and advance the descriptors' own positions, so the
        // read loop can take over at the same place.
        n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EPERM)) {
          // These errors can mean that this pair of files does not support the call. The rest of
          // this file then goes through the buffer; the next file tries the call again.
          by_range = false;
          continue;
        }
      } else {
        // Allocated at the first need and kept for later files, so a copy done wholly by the
        // kernel never pays for it.
        if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
        n = ::read(in, buffer_.get(), std::min(want, kBufferSize));
        if (n > 0) {
          if (auto w = write_all(out, std::string_view(buffer_.get(), static_cast<std::size_t>(n))); !w)
            return fail(w.error());
        }
      }
      if (n < 0) {
        // Interrupted by a signal before anything was moved, so the same request is simply made
        // again.
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      if (n == 0) break;
      copied += static_cast<std::uint64_t>(n);
    }
    return copied;
  }

  static constexpr std::size_t kBufferSize = 1024 * 1024;
  std::string source_root_;
  CopyBudget budget_;
  std::unique_ptr<char[]> buffer_;
};

// ---- Validation ------------------------------------------------------------------------

// package.json as text; nothing when it is missing, not a regular file, unreadable or not UTF-8.
std::optional<std::string> read_package_json(const fs::path& project) {
  const fs::path file = project / "package.json";
  auto text = read_stored_file(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Whether `token` is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    // Steps over a run of digits and tells whether there was at least one.
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero stands alone: for "01" the scan stops at index 1, and the final length test
  // refuses the token.
  if (i < t.size() && t[i] == '0')
    ++i;
  else if (!digits())
    return false;
  // The comma steps over the point first and then demands a digit, so "1." is refused.
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The manifest with each number written as 0, for reading only: a valid
// number too large for a double (1e400) is still valid JSON, and only names
// and texts are read from it. Anything else stays as it is, so a fault is
// still one.
std::string numbers_as_zero(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  // Turns {"a":1e400,"b":"1e400"} into {"a":0,"b":"1e400"}: digits inside a string are left alone.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      // A backslash takes the next character along with it, so an escaped quote does not end the
      // string.
      out += c;
      ++i;
      if (c == '\\' && i < text.size())
        out += text[i++];
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      // Takes the longest run of characters that can occur in a number, then judges it whole. "01"
      // or "1-2" is copied unchanged, so the parser still refuses it.
      std::size_t end = i;
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
      const std::string_view token = text.substr(i, end - i);
      out += is_json_number(token) ? std::string_view("0") : token;
      i = end;
      continue;
    }
    in_string = c == '"';
    out += c;
    ++i;
  }
  return out;
}

// package.json's value, read as above when it holds a number a double cannot.
Result<json> parse_manifest(const std::string& text) {
  // The rewritten text is tried only after the plain parse fails, and if that fails too, the first
  // error is returned, since it describes the user's own text.
  auto manifest = parse_json(text);
  if (manifest) return manifest;
  if (auto read = parse_json(numbers_as_zero(text))) return read;
  return manifest;
}

std::string join_sections(const std::vector<std::string>& sections) {
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) out += "\n\n";
    out += sections[i];
  }
  return out;
}

// Prepares the environment anew for each command, with the project folder as the working folder.
Result<ProcessCommand> npm_command(std::vector<std::string> args, const fs::path& project) {
  ProcessCommand command;
  command.program = "npm";
  command.args = std::move(args);
  command.working_folder = project;
  if (auto prepared = prepare_sandbox_environment(command, project); !prepared) return fail(prepared.error());
  return command;
}

command::Answer outcome_answer(Result<ProcessOutcome> outcome) {
  // Only a validation that could not be carried out is an error; a failing script is a normal
  // answer with success false and its output.
  if (!outcome) return fail(std::move(outcome.error()));
  ordered_json out;
  out["output"] = std::move(outcome->output);
  out["success"] = outcome->success;
  return out;
}

}  // namespace

// Limits the child to the listed variables plus an npm cache path, so other values the application
// inherited, such as keys held in its environment, are not handed on. Calling it again for the
// same project is fine, as an existing folder is no error for create_directories.
Status prepare_sandbox_environment(ProcessCommand& command, const fs::path& project) {
  process::Environment kept;
  for (auto& [name, value] : process::inherited_environment()) {
    // Only the copy is raised to upper case; a variable named "Path" is matched as "PATH" but
    // passed on under its own spelling.
    std::string upper = name;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (one_of(std::string_view(upper), kKeptVariables)) kept.emplace_back(std::move(name), std::move(value));
  }
  std::error_code ec;
  fs::create_directories(project / kValidationTmp, ec);
  if (ec) return fail(os_error_text(ec.value()));
  command.clear_environment = true;
  command.environment = std::move(kept);
  // Keeps the cache inside the project; in a sandbox run it therefore counts towards the growth
  // quota and goes away with the copy.
  command.environment.emplace_back("npm_config_cache", (project / kNpmCache).string());
  return {};
}

// The destination must already exist and should be empty, because an entry already there under a
// copied name makes the copy fail. Neither root may itself be a link.
Status copy_workspace_to_sandbox(const fs::path& source_root, const fs::path& destination_root) {
  UniqueFd src(::open(source_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return fail(last_os_error());
  UniqueFd dst(::open(destination_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst) return fail(last_os_error());
  SandboxCopy copy(source_root.string());
  return copy.copy_folder(src.get(), dst.get(), {}, 0);
}

Result<ProcessOutcome> stabilize_workspace(std::string_view root, bool sandbox, const StabilizeLimits& limits) {
  const std::string trimmed(trim_white_space(root));
  if (trimmed.empty()) return fail("Workspace root is empty");

  // Held until every way out: dropping it removes the copy and all npm left in it.
  std::optional<RuntimeRun> run;
  fs::path project = trimmed;
  if (sandbox) {
    // Checked by hand because realpath would stop at the NUL and resolve a different folder.
    if (trimmed.find('\0') != std::string::npos) return fail("Workspace cannot be resolved: " + os_error_text(EINVAL));
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(trimmed.c_str(), nullptr), &std::free);
    if (!real) return fail("Workspace cannot be resolved: " + last_os_error());
    struct stat st {};
    if (::lstat(real.get(), &st) != 0) return fail(last_os_error());
    if (!S_ISDIR(st.st_mode)) return fail("Workspace root must be a real directory");
    auto allocated = allocate_runtime_run("stabilize", kSandboxReservation);
    if (!allocated) return fail(std::move(allocated.error()));
    run.emplace(std::move(*allocated));
    // The copy gets a subfolder of its own inside the run, and the growth monitor below watches
    // the whole run folder.
    project = run->path() / kProjectFolder;
    if (::mkdir(project.c_str(), 0700) != 0) return fail(last_os_error());
    if (auto copied = copy_workspace_to_sandbox(real.get(), project); !copied) return fail(copied.error());
  }

  const auto text = read_package_json(project);
  if (!text) return ProcessOutcome{false, kNoPackageText};
  auto manifest = parse_manifest(*text);
  if (!manifest) return fail("Invalid package.json: " + manifest.error());

  std::vector<std::string> scripts;
  if (manifest->is_object()) {
    const auto found = manifest->find("scripts");
    if (found != manifest->end() && found->is_object())
      for (std::string_view name : kScripts) {
        // Entries that are not strings are passed over. For {"build":"b","lint":"l"} the result is
        // lint, then build.
        const auto script = found->find(std::string(name));
        if (script != found->end() && script->is_string()) scripts.emplace_back(name);
      }
  }
  if (scripts.empty()) return ProcessOutcome{false, kNoScriptText};

  std::optional<StorageGrowthMonitor> monitor;
  // Left empty in a direct run, where no growth quota applies.
  if (sandbox) monitor = StorageGrowthMonitor{run->path(), limits.growth_quota};

  bool has_dependencies = false;
  for (std::string_view member : kDependencyMembers) {
    // The manifest is known to be an object here: otherwise no script would have been collected
    // and the function would have returned above.
    const auto found = manifest->find(std::string(member));
    // An empty "dependencies" object counts as none, so such a project needs no lock file and
    // skips the install.
    if (found != manifest->end() && found->is_object() && !found->empty()) {
      has_dependencies = true;
      break;
    }
  }
  // Needed in the sandbox only, because the copy leaves node_modules out; a direct run uses what
  // the workspace already has installed.
  if (sandbox && has_dependencies) {
    if (!is_regular_file_path((project / "package-lock.json").native())) return ProcessOutcome{false, kNoLockText};
    // "npm ci" installs exactly what the lock file records, and "--ignore-scripts" keeps the
    // packages' own install scripts from running.
    auto command = npm_command({"ci", "--ignore-scripts", "--no-audit", "--no-fund"}, project);
    if (!command) return fail(command.error());
    auto installed = process::run_monitored_process(*command, limits.install_limit, monitor);
    if (!installed) return fail(std::move(installed.error()));
    if (!installed->success)
      return ProcessOutcome{false, "Validation dependency preparation failed:\n" + installed->output};
  }

  const std::string label = sandbox ? kSandboxLabel : "";
  std::vector<std::string> sections;
  for (const std::string& script : scripts) {
    auto command = npm_command({"run", script}, project);
    if (!command) return fail(command.error());
    auto ran = process::run_monitored_process(*command, limits.script_limit, monitor);
    if (!ran) return fail(std::move(ran.error()));
    // Added before the result is tested, so the output of the failing script is the last section
    // of the answer. Scripts after it are not run.
    sections.push_back(label + "$ npm run " + script + "\n" + ran->output);
    if (!ran->success) return ProcessOutcome{false, join_sections(sections)};
  }
  return ProcessOutcome{true, join_sections(sections)};
}

void register_stabilize_commands(command::Table& t) {
  // A validation the last run left when it crashed ends before its folder goes.
  t.at_start([] {
    // A failure here is only logged, so leftovers that cannot be removed do not keep the
    // application from starting.
    if (auto r = reap_crashed_runtime_runs(); !r) append_log_line("runtime runs not reaped at start: " + r.error());
  });
  using namespace command;
  t.async<arg::Text>("run_workspace_stabilize_cmd", "Validation task failed: ", {"rootPath"},
                     [](Context&, std::string root) -> Answer {
                       return outcome_answer(stabilize_workspace(root, false));
                     });
  t.async<arg::Text>("run_workspace_stabilize_sandbox_cmd", "Validation task failed: ", {"rootPath"},
                     [](Context&, std::string root) -> Answer {
                       return outcome_answer(stabilize_workspace(root, true));
                     });
}

}  // namespace buildloft::quorlenix_cli
