#pragma once
// Saved workspaces: the records, their JSON form and their normalisation.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace buildloft::workspace {

// What a pane is for; read and written as its text, letter case counting.
enum class PaneRole { MainAgent, Dev, Shell, Git, Logs, Bridge, Custom };

}  // namespace buildloft::workspace

template <>
struct buildloft::record::Variants<buildloft::workspace::PaneRole> {
  static constexpr std::string_view names[] = {"mainAgent", "dev", "shell", "git", "logs", "bridge", "custom"};
};

namespace buildloft::workspace {

// One terminal pane. `size_weight` is refused when it is not a finite float,
// so every written file reads back.
struct PaneDefinition {
  std::string id;
  PaneRole role = PaneRole::Shell;
  std::string title;
  std::string cwd;
  std::optional<std::string> startup_command;
  bool is_main = false;
  float size_weight = 1.0f;

  static const record::Schema<PaneDefinition>& schema();
  static Result<PaneDefinition> from_json(const json& v) { return record::from_json<PaneDefinition>(v); }
  ordered_json to_json() const { return record::to_json(*this); }
  bool operator==(const PaneDefinition&) const = default;
};

struct LayoutDefinition {
  std::string direction;
  std::vector<PaneDefinition> panes;

  static const record::Schema<LayoutDefinition>& schema();
  static Result<LayoutDefinition> from_json(const json& v) { return record::from_json<LayoutDefinition>(v); }
  ordered_json to_json() const { return record::to_json(*this); }
  bool operator==(const LayoutDefinition&) const = default;
};

inline constexpr std::string_view kDefaultPreset = "agentDev";

// The command-line tool's options of one workspace; there is no default record.
struct QuorlenixSettings {
  bool debug_mode = false;
  bool auto_approve = false;
  bool auto_save = false;
  std::optional<std::string> cli_path;

  static const record::Schema<QuorlenixSettings>& schema();
  static Result<QuorlenixSettings> from_json(const json& v);
  static Result<QuorlenixSettings> from_text(std::string_view text);
  ordered_json to_json() const;
  bool operator==(const QuorlenixSettings&) const = default;
};

// A saved workspace. `updated_at` is milliseconds since 1970-01-01 UTC in decimal digits.
struct WorkspaceDefinition {
  std::string id;
  std::string name;
  std::string root_path;
  std::string preset = std::string(kDefaultPreset);
  LayoutDefinition layout;
  QuorlenixSettings quorlenix;
  std::string updated_at;

  static const record::Schema<WorkspaceDefinition>& schema();
  static Result<WorkspaceDefinition> from_json(const json& v) { return record::from_json<WorkspaceDefinition>(v); }
  static Result<WorkspaceDefinition> from_text(std::string_view text) {
    return record::from_text<WorkspaceDefinition>(text);
  }
  ordered_json to_json() const { return record::to_json(*this); }
  bool operator==(const WorkspaceDefinition&) const = default;
};

// A whole list: one bad workspace (or pane) refuses it.
Result<std::vector<WorkspaceDefinition>> workspaces_from_text(std::string_view text);
// The list as a JSON array.
ordered_json workspaces_to_json(const std::vector<WorkspaceDefinition>& list);
// The text of workspaces.json: indented by two spaces, [] when empty, no final line break.
std::string workspaces_to_text(const std::vector<WorkspaceDefinition>& list);

// Panes whose `cwd`, trimmed, is empty or "." get `root_path` trimmed, unless
// that is empty or "." itself. Nothing else changes.
WorkspaceDefinition normalize_workspace(WorkspaceDefinition workspace);

}  // namespace buildloft::workspace
