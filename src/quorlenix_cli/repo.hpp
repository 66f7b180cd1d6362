#pragma once
// Community repository commands: the tool's "repo" sub-command run in a project folder.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace buildloft::quorlenix_cli {

inline constexpr std::chrono::seconds kCommunityRepoLimit{300};

struct CommunityRepoRequest {
  std::optional<std::string> cli_path;
  std::string action;  // "list", "status", "push" or "pull"
  std::string root_path;
  std::optional<std::string> repository_name;
  std::optional<std::string> visibility;  // "private" (the default), "restricted" or "public"
};

struct CommunityRepoArguments {
  std::vector<std::string> args;  // "repo" first
  std::string project;            // the canonical project folder
};

// Checks the request and builds the tool's arguments, before any tool is looked
// for. A name or path beginning with "-" is refused, so none can pass for an option.
Result<CommunityRepoArguments> community_repo_arguments(const CommunityRepoRequest& request);
// Runs the tool with those arguments in the project folder; its output.
Result<std::string> run_community_repo_command(const CommunityRepoRequest& request);

}  // namespace buildloft::quorlenix_cli
