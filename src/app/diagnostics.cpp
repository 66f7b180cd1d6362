/*
 * Builds the support export and offers it, and the folder it goes to, as two commands. The export
 * gathers facts from the app, the workspace store, the updater and the log, encodes them as one
 * JSON document and writes that to disk. Both commands choose the folder through support_folder,
 * so the one that opens it leads to where exports are written. Failures travel back as text
 * results up to the command's answer.
 */
#include "app/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/modules.hpp"
#include "app/settings.hpp"
#include "core/atomic_file.hpp"
#include "core/fd.hpp"
#include "core/folders.hpp"
#include "core/runtime_root.hpp"
#include "core/stored_file.hpp"
#include "core/search_path.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "platform/shell.hpp"
#include "updater/updater.hpp"

namespace buildloft::app {

namespace fs = std::filesystem;

namespace {

// A log that has no path or cannot be read becomes a sentence in the export, so it does not stop
// the export.
json diagnostic_log() {
  static constexpr const char* kMissing = "No diagnostic log was found.";
  auto path = log_file_path();
  if (!path) return kMissing;
  auto bytes = read_stored_file(*path);
  if (!bytes) return kMissing;
  std::string_view tail = *bytes;
  // Keeps the end of the log: of 3,000,000 bytes the first 1,951,424 are dropped. The cut can fall
  // inside a multi-byte character, which the lossy UTF-8 conversion then has to absorb.
  if (tail.size() > kDiagnosticLogBytes) tail = tail.substr(tail.size() - kDiagnosticLogBytes);
  return log_with_dated_stamps(utf8_lossy(tail));
}

}  // namespace

Result<fs::path> support_folder() {
  auto folder = folders::downloads_dir();
  if (!folder) folder = folders::app_config_dir();
  if (!folder) return fail("Could not resolve diagnostics output directory: unknown path");
  return *folder;
}

Result<std::string> export_diagnostics(App& app) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("System clock error: the clock is set before 1970-01-01");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // The same id goes into the document and into the log line at the end, so a support file can be
  // matched to its export.
  const std::string correlation_id = fmt::format("bl-{}-{}", seconds, random_uuid_simple());

  const auto cli = find_on_search_path("quorlenix");
  std::size_t workspace_count;
  {
    auto& store = app.modules.workspaces;
    // Held only while counting, so the slower log reading and file writing do not block users of
    // the workspace store.
    std::lock_guard lock(store.mutex);
    workspace_count = store.workspaces.size();
  }
  // The failure of the last update, until the user dismisses it.
  auto update_failure = updater::pending_update_failure(app.context.version);
  // json keeps members in byte order of their keys, nested ones included.
  const json document{
      {"schemaVersion", 1},
      {"correlationId", correlation_id},
      {"createdAtUnix", seconds},
      {"buildloftVersion", app.context.version},
      {"platform", "linux"},
      {"cli", {{"detected", cli.has_value()}, {"path", cli ? json(*cli) : json(nullptr)}}},
      {"workspaceCount", workspace_count},
      {"settings", json(clone_settings(app.state).to_json())},
      {"diagnosticLog", diagnostic_log()},
      {"updateFailure", update_failure ? json(*update_failure) : json(nullptr)},
      {"privacy", "No Quorlenix auth token, password, or BYOK API key is included."},
  };

  auto folder = support_folder();
  if (!folder) return fail(folder.error());
  // In the configuration folder the export is private like the files beside it.
  const bool in_config_folder = !folders::downloads_dir();
  if (auto r = make_private_folders(*folder); !r)
    return fail("Could not create diagnostics output directory: " + r.error());

  std::string text;
  try {
    // Invalid UTF-8 in a string is written as the replacement character, where the default handler
    // would throw.
    text = document.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(std::string("Could not encode diagnostics: ") + e.what());
  }

  // A user's export, written in place.
  const fs::path file = *folder / fmt::format("quorlenix-buildloft-support-{}.json", seconds);
  // The name holds only whole seconds, so a second export within the same second truncates and
  // replaces the first.
  UniqueFd fd(::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, in_config_folder ? 0600 : 0644));
  if (!fd) return fail("Could not write diagnostics: " + last_os_error());
  // The mode given to open applies only to a newly created file. An existing one keeps its old
  // mode, so it is narrowed here before any text is written.
  if (in_config_folder && ::fchmod(fd.get(), 0600) != 0) return fail("Could not write diagnostics: " + last_os_error());
  if (auto r = write_all(fd.get(), text); !r) return fail("Could not write diagnostics: " + r.error());
  // Closing is checked too, because some file systems report a failed write only then.
  if (auto r = fd.close(); !r) return fail("Could not write diagnostics: " + r.error());

  append_log_line(fmt::format("diagnostics exported correlation_id={} path={}", correlation_id, file.string()));
  return file.string();
}

void register_diagnostics_command(command::Table& t, App& app) {
  t.sync<>("export_diagnostics", {}, [&app](command::Context&) -> command::Answer {
    auto path = export_diagnostics(app);
    if (!path) return fail(path.error());
    return *path;
  });
  t.sync<>("open_diagnostics_folder", {}, [](command::Context& ctx) -> command::Answer {
    auto folder = support_folder();
    if (!folder) return fail(folder.error());
    if (auto opened = ctx.host.shell.open_path(folder->string()); !opened) {
      // Only the lack of a folder-opening application gets its own message, which names the folder
      // so the user can still find it. Other errors pass through unchanged.
      if (opened.error() != platform::kNoDefaultApplication) return fail(opened.error());
      return fail(fmt::format("No application on this computer opens folders. The support file is in {}",
                              folder->string()));
    }
    return nullptr;
  });
}

}  // namespace buildloft::app
