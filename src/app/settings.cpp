/*
 * Keeps one settings record in memory and in step with settings.json. At start-up the file is
 * parsed and, if accepted, replaces the held record; a refused file leaves that record alone and
 * is noted for load_notices. A save swaps the new record in, writes it to a temporary file and
 * renames that over settings.json, and a failure on the way brings the earlier record back. The
 * settings mutex is held only for short copies, not across file work, and helpers that lock it are
 * called with it free.
 */
#include "app/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "app/app.hpp"
#include "app/modules.hpp"
#include "core/atomic_file.hpp"
#include "core/fd.hpp"
#include "core/folders.hpp"
#include "core/refused_file.hpp"
#include "core/runtime_root.hpp"
#include "core/stored_file.hpp"

namespace buildloft::app {

namespace fs = std::filesystem;

// These defaults serve twice, as member initialisers of the record and as fallback values in the
// schema, so both change together.
std::string default_lumenrail_url() { return "https://lumenrail.quorlenix.io"; }
std::string default_template_url() { return "https://devstudio.quorlenix.io/api/template-service"; }
std::string default_tools_tab() { return "report"; }

AppSettings default_settings() { return AppSettings{}; }

const record::Schema<AppSettings>& AppSettings::schema() {
  using record::field, record::nothing, record::or_value, record::refuse;
  using S = AppSettings;
  // Built once, on the first call, and shared by later ones. The quoted keys are the names stored
  // in settings.json, so renaming one orphans the values users already saved.
  static const record::Schema<S> s{
      "AppSettings",
      {
          field("theme", &S::theme, refuse, refuse),
          field("v4RuntimePath", &S::v4_runtime_path, nothing, nothing),
          field("v4GatewayUrl", &S::v4_gateway_url, nothing, nothing),
          field("v4PythonPath", &S::v4_python_path, nothing, nothing),
          field("defaultShell", &S::default_shell, nothing, refuse),
          field("quorlenixCliPath", &S::quorlenix_cli_path, nothing, refuse),
          field("showReportPanel", &S::show_report_panel, refuse, refuse),
          field("lastWorkspaceId", &S::last_workspace_id, nothing, refuse),
          field("lumenrailUrl", &S::lumenrail_url, or_value(default_lumenrail_url()), or_value(default_lumenrail_url())),
          field("templateUrl", &S::template_url, or_value(default_template_url()), or_value(default_template_url())),
          field("comfortPromptEnabled", &S::comfort_prompt_enabled, or_value(false), or_value(false)),
          field("qelAutoRoute", &S::qel_auto_route, or_value(true), or_value(true)),
          field("toolsTab", &S::tools_tab, or_value(default_tools_tab()), or_value(default_tools_tab())),
      }};
  return s;
}

Result<AppSettings> AppSettings::from_json(const json& v) { return record::from_json<AppSettings>(v); }
Result<AppSettings> AppSettings::from_text(std::string_view text) { return record::from_text<AppSettings>(text); }
ordered_json AppSettings::to_json() const { return record::to_json(*this); }

namespace {

// Replaces the outcome of the last load; nullopt clears it.
void note_refused(App& app, std::optional<LoadRefusal> refusal) {
  std::lock_guard lock(app.state.settings_mutex);
  // True when the unusable file still sits at its own path, which tells the next save to move it
  // aside. It is worked out before the move below takes the refusal's contents.
  app.state.refused_in_place = refusal && !refusal->kept;
  app.state.settings_refusal = std::move(refusal);
}

bool refused_in_place(App& app) {
  std::lock_guard lock(app.state.settings_mutex);
  return app.state.refused_in_place;
}

Result<std::string> read_file(const fs::path& file) {
  auto text = read_stored_file(file);
  if (!text) return fail(os_error_text(text.error()));
  return std::move(*text);
}

// Creates (or truncates) `file` with `mode`, writes `bytes` and syncs them.
Status write_synced(const fs::path& file, std::string_view bytes, mode_t mode, int extra_flags) {
  UniqueFd fd(::open(file.c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0600));
  if (!fd) return fail(last_os_error());
  // The mode given to open is narrowed by the umask and ignored for an existing file, so the
  // wanted mode is set explicitly, before any bytes go in.
  if (::fchmod(fd.get(), mode) != 0) return fail(last_os_error());
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  // Closing can report a late write error, so its result is the function's result.
  return fd.close();
}

// settings.json.previous as a hard link of settings.json, else a copy.
Status stage_previous(const fs::path& file, const fs::path& previous, mode_t mode) {
  ::unlink(previous.c_str());
  // The link keeps the old bytes reachable once the rename gives settings.json's name to the new
  // file, without copying them.
  if (::link(file.c_str(), previous.c_str()) == 0) return {};
  auto bytes = read_file(file);
  if (!bytes) return fail(bytes.error());
  struct stat st {};
  // Something still there survived the unlink above, a folder for example. The exclusive create
  // then fails on it, and the clean-up below must leave it alone, removing only a partial copy
  // made here.
  const bool occupied = ::lstat(previous.c_str(), &st) == 0;
  if (auto r = write_synced(previous, *bytes, mode, O_EXCL); !r) {
    if (!occupied) ::unlink(previous.c_str());
    return r;
  }
  return {};
}

}  // namespace

fs::path settings_file_path(App&) {
  const auto dir = folders::app_config_dir();
  return (dir ? *dir : fs::path(".")) / "settings.json";
}

void load_settings(App& app) {
  const fs::path file = settings_file_path(app);
  // Only the program's own folder, never the working folder of the fallback.
  if (const auto dir = folders::app_config_dir()) sweep_stale_temporary_files(*dir);
  auto text = read_stored_file(file);
  if (!text) {
    const int err = text.error();
    // A missing file is the normal first start and leaves no notice; any other read error, such as
    // EACCES, is recorded as a refusal.
    note_refused(app, err == ENOENT || err == ENOTDIR ? std::nullopt
                                                       : std::optional(refuse_at_load(file, unreadable_reason(file, err))));
    return;
  }
  auto loaded = AppSettings::from_text(*text);
  if (!loaded) {
    note_refused(app, refuse_at_load(file, std::move(loaded.error())));
    return;
  }
  note_refused(app, std::nullopt);
  // Trailing slashes are dropped for the comparison only: the former address followed by "//"
  // still matches and is replaced, while any other address keeps its slashes. The view points into
  // the record, so it must not be used after the assignment.
  std::string_view url = loaded->template_url;
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url == kLegacyTemplateUrl) loaded->template_url = default_template_url();
  std::lock_guard lock(app.state.settings_mutex);
  // The lock is taken only now because note_refused locks the same mutex itself.
  app.state.settings = std::move(*loaded);
}

std::optional<LoadRefusal> settings_load_refusal(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.settings_refusal;
}

AppSettings clone_settings(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return state.settings;
}

Result<AppSettings> apply_settings(App& app, const AppSettings& settings) {
  AppSettings before;
  {
    // This scope ends before save_settings runs, since that locks the mutex again to read the
    // record just put in.
    std::lock_guard lock(app.state.settings_mutex);
    before = std::exchange(app.state.settings, settings);
  }
  if (auto r = save_settings(app); !r) {
    // Not saved: the held record stays what settings.json holds.
    std::lock_guard lock(app.state.settings_mutex);
    app.state.settings = std::move(before);
    return fail(r.error());
  }
  return settings;
}

Status save_settings(App& app) {
  const fs::path file = settings_file_path(app);
  const fs::path folder = file.parent_path();
  if (auto r = make_private_folders(folder); !r) return fail(write_failure(WriteStep::Folder, file, r.error()));
  std::string text;
  {
    std::lock_guard lock(app.state.settings_mutex);
    // The text is fixed under the lock, so a later change to the held record cannot mix into this
    // write.
    text = record::pretty_text(app.state.settings.to_json());
  }
  if (folder.empty()) return fail("Invalid settings path");
  const fs::path previous = file.string() + ".previous";

  // A replaced settings.json keeps its mode; a new one is private.
  struct stat st {};
  // lstat looks at the name itself, so a dangling link also counts as existing; the stat below
  // follows links to take the target's mode. For a regular file with st_mode 0100644, the mask
  // 07777 leaves 0644.
  const bool exists = ::lstat(file.c_str(), &st) == 0;
  mode_t mode = 0600;
  if (struct stat target {}; ::stat(file.c_str(), &target) == 0 && S_ISREG(target.st_mode))
    mode = target.st_mode & 07777;

  // The temporary file lives in the same folder because a rename cannot cross file systems.
  auto temp = StagedFile::write(folder, text, 0600, mode);
  if (!temp)
    return fail(write_failure(temp.error().creating ? WriteStep::Create : WriteStep::Write, file, temp.error().text));

  // settings.json stays in place until the rename replaces it; the old text
  // is kept in settings.json.previous meanwhile (or, for a file that was
  // refused at load, moved aside for good).
  std::optional<fs::path> aside;
  bool staged = false;
  // A file refused at load is worth keeping for the user, so it is not staged as the previous
  // version, which a successful save deletes.
  if (exists && refused_in_place(app)) {
    auto moved = keep_refused_file_aside(file);
    if (!moved) return fail("Failed to stage existing settings " + file.string() + ": " + moved.error());
    aside = *moved;
  } else if (exists && !S_ISDIR(st.st_mode)) {
    if (auto r = stage_previous(file, previous, mode); !r)
      return fail("Failed to stage existing settings " + file.string() + ": " + r.error());
    staged = true;
  }

  // This is the commit point: a failure before it leaves the new text unused, and one here undoes
  // the staging.
  if (const int err = temp->rename_over(file); err != 0) {
    // settings.json was not replaced, so the staged copy has no further use.
    if (staged) ::unlink(previous.c_str());
    // The refused file goes back, to be kept aside by the next save.
    if (aside) ::renameat2(AT_FDCWD, aside->c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
    return fail("Failed to commit settings to " + file.string() + ": " + os_error_text(err));
  }
  if (aside) {
    std::lock_guard lock(app.state.settings_mutex);
    // The path now holds a usable file, so the next save stages it normally. The refusal itself
    // stays, with the place it was kept, so load_notices can still report it.
    app.state.refused_in_place = false;
    if (app.state.settings_refusal) app.state.settings_refusal->kept = *aside;
  }
  // The new file is in place. Until the folder is synced the old name may
  // come back after a crash, so settings.json.previous stays unless it is.
  if (sync_folder(folder.string()) && staged) ::unlink(previous.c_str());
  return {};
}

void register_settings_commands(command::Table& t, App& app) {
  using command::Answer, command::Context;
  namespace arg = command::arg;
  // Runs from the table's start(), which setup calls before it shows the main window.
  t.at_start([&app] {
    load_settings(app);
    append_log_line("settings loaded");
  });
  t.quick<>("settings_get", {}, [&app](Context&) -> Answer { return clone_settings(app.state).to_json(); });
  // Gives an array of zero to two notices, settings first; an empty one means both stored files
  // raised no refusal.
  t.quick<>("load_notices", {}, [&app](Context&) -> Answer {
    json notices = json::array();
    if (auto r = settings_load_refusal(app.state)) notices.push_back(load_refusal_json(*r));
    {
      // The workspace refusal has its own mutex, taken after settings_load_refusal has released
      // the settings one, so the two are not held together.
      std::lock_guard lock(app.modules.workspaces.mutex);
      if (const auto& r = app.modules.workspaces.load_refusal) notices.push_back(load_refusal_json(*r));
    }
    return notices;
  });
  t.sync<arg::Record<AppSettings>>("settings_save", {"settings"}, [&app](Context&, AppSettings settings) -> Answer {
    auto saved = apply_settings(app, settings);
    // On failure the page gets the save's error, and apply_settings has already restored the
    // earlier record.
    if (!saved) return fail(saved.error());
    return saved->to_json();
  });
}

}  // namespace buildloft::app
