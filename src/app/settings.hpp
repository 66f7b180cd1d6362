#pragma once
// The settings record, settings.json, the settings commands and the start-up
// step that loads the file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/refused_file.hpp"

namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::app {

struct App;
struct AppState;

std::string default_lumenrail_url();
std::string default_template_url();
std::string default_tools_tab();
// The template service's former address, replaced at load.
inline constexpr std::string_view kLegacyTemplateUrl = "https://templates.quorlenix.io";

// The application-wide settings. Member initialisers give the default record.
struct AppSettings {
  std::string theme = "quorlenix-dark";
  std::optional<std::string> v4_runtime_path;
  std::optional<std::string> v4_gateway_url;
  std::optional<std::string> v4_python_path;
  std::optional<std::string> default_shell;
  std::optional<std::string> quorlenix_cli_path;
  bool show_report_panel = true;
  std::optional<std::string> last_workspace_id;
  std::string lumenrail_url = default_lumenrail_url();
  std::string template_url = default_template_url();
  bool comfort_prompt_enabled = true;
  bool qel_auto_route = true;
  std::string tools_tab = default_tools_tab();

  static const record::Schema<AppSettings>& schema();
  static Result<AppSettings> from_json(const json& v);
  static Result<AppSettings> from_text(std::string_view text);
  ordered_json to_json() const;
  bool operator==(const AppSettings&) const = default;
};

AppSettings default_settings();

// <app config folder>/settings.json, or ./settings.json when the folder is unknown.
std::filesystem::path settings_file_path(App& app);
// Loads settings.json into the held record; keeps it as it is when the file
// is missing, unreadable or refused. A file that is there but cannot be used
// is kept aside at once when it is a regular file (else by the next save) and
// noted for settings_load_refusal. Never fails.
void load_settings(App& app);
// What the load could not use, if anything.
std::optional<LoadRefusal> settings_load_refusal(AppState& state);
// A copy of the held record.
AppSettings clone_settings(AppState& state);
// Holds `settings`, then saves; the record back, or the save's error (the
// held record then goes back to what it was).
Result<AppSettings> apply_settings(App& app, const AppSettings& settings);
// Writes the held record to settings.json through a synced temporary file
// renamed over it; settings.json is never absent meanwhile.
Status save_settings(App& app);

// settings_get, settings_save, and load_notices (the stored files the
// start-up could not use: settings.json, workspaces.json); at start-up the
// file is loaded and "settings loaded" logged.
void register_settings_commands(command::Table& t, App& app);

}  // namespace buildloft::app
