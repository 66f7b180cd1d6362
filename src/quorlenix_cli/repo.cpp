/*
 * Turns a request about a community repository into an argument list for the tool and runs it in
 * the project folder. The request is checked in full before a child process starts, so a bad one
 * costs no more than resolving the folder. The working folder is the same canonical path that push
 * and pull pass as an argument.
 */
#include "quorlenix_cli/repo.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/utf8.hpp"
#include "quorlenix_cli/command_line.hpp"
#include "quorlenix_cli/discovery.hpp"
#include "core/process/supervise.hpp"

namespace buildloft::quorlenix_cli {

namespace {

// An embedded NUL is refused first, since realpath reads a C string and would resolve only the
// part before it. The unique_ptr frees the buffer that realpath allocates.
Result<std::string> canonical_folder(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("Invalid project directory: " + os_error_text(EINVAL));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail("Invalid project directory: " + last_os_error());
  return std::string(resolved.get());
}

}  // namespace

Result<CommunityRepoArguments> community_repo_arguments(const CommunityRepoRequest& request) {
  const std::string root(trim_white_space(request.root_path));
  // Tested on the text as given, because resolving would hide the dash: "-x" would become an
  // absolute path ending in "/-x".
  if (root.starts_with('-')) return fail("Project path must not start with \"-\".");
  auto project = canonical_folder(root);
  if (!project) return fail(project.error());
  struct stat st {};
  if (::stat(project->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("Project path must be an existing directory.");
  if (project->starts_with('-')) return fail("Project path must not start with \"-\".");

  std::string name;
  if (request.repository_name) name = std::string(trim_white_space(*request.repository_name));
  // An empty name passes here; push then leaves "--name" out, while pull refuses it beforehand.
  auto check_name = [&]() -> Status {
    if (name.starts_with('-')) return fail("Repository name must not start with \"-\".");
    return {};
  };

  CommunityRepoArguments out;
  out.project = *project;
  out.args.push_back("repo");
  const std::string& action = request.action;
  if (action == "list" || action == "status") {
    out.args.push_back(action);
  } else if (action == "push") {
    // Only an absent visibility becomes "private"; an empty string is a value and is refused
    // below.
    const std::string visibility = request.visibility.value_or("private");
    if (visibility != "private" && visibility != "restricted" && visibility != "public")
      return fail("Visibility must be private, restricted, or public.");
    if (auto ok = check_name(); !ok) return fail(ok.error());
    out.args.insert(out.args.end(), {"push", *project, "--yes", "--visibility", visibility});
    if (!name.empty()) out.args.insert(out.args.end(), {"--name", name});
  } else if (action == "pull") {
    if (name.empty()) return fail("Repository name is required for pull.");
    if (auto ok = check_name(); !ok) return fail(ok.error());
    out.args.insert(out.args.end(), {"pull", name, "--output", *project});
  } else {
    return fail("Unsupported Community repository action.");
  }
  return out;
}

Result<std::string> run_community_repo_command(const CommunityRepoRequest& request) {
  auto prepared = community_repo_arguments(request);
  if (!prepared) return fail(prepared.error());
  auto command = build_cli_command(resolve_cli_program(request.cli_path), std::move(prepared->args));
  command.working_folder = prepared->project;
  return process::run_command_with_timeout(command, kCommunityRepoLimit);
}

}  // namespace buildloft::quorlenix_cli
