#pragma once
// The support file: version, platform, command-line tool, workspace count,
// settings and the latest part of the log, in the downloads folder.
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::app {

struct App;

inline constexpr std::size_t kDiagnosticLogBytes = 1'048'576;

// The folder support files are written to: the downloads folder, else the
// application configuration folder.
Result<std::filesystem::path> support_folder();

// Writes quorlenix-buildloft-support-<unix seconds>.json; its full path.
Result<std::string> export_diagnostics(App& app);

// export_diagnostics, and open_diagnostics_folder, which opens support_folder
// with the desktop's file manager.
void register_diagnostics_command(command::Table& t, App& app);

}  // namespace buildloft::app
