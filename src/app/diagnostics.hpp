#pragma once
// The support file: version, platform, command-line tool, workspace count,
// settings and the latest part of the log, in the downloads folder.
#include <string>

#include "core/error.hpp"

namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::app {

struct App;

inline constexpr std::size_t kDiagnosticLogBytes = 1'048'576;

// Writes quorlenix-buildloft-support-<unix seconds>.json; its full path.
Result<std::string> export_diagnostics(App& app);

// export_diagnostics.
void register_diagnostics_command(command::Table& t, App& app);

}  // namespace buildloft::app
