/*
 * Keeps the saved workspaces in memory and mirrors them in one JSON file. The start step fills the
 * store once; a save or delete then copies the list, changes it, rewrites the whole file and puts
 * the copy back if the write fails. Those steps lock the mutex separately, so the copy matches the
 * change only because the commands run one after another. The store functions lock for themselves
 * and the mutex is not recursive, so none may be called with it held. A file the load could not
 * use is moved aside before the first write replaces it.
 */
#include "workspace/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "command/table.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/fd.hpp"
#include "core/folders.hpp"
#include "core/refused_file.hpp"
#include "core/runtime_root.hpp"
#include "core/stored_file.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace buildloft::workspace {

namespace fs = std::filesystem;

namespace {

// Missing is the normal first start; Unreadable means there may be content to preserve, so the two
// must not be merged.
enum class ReadOutcome { Read, Missing, Unreadable };

// `out` is set only on Read and `err` only on the other outcomes.
ReadOutcome read_file(const fs::path& file, std::string& out, int& err) {
  auto text = read_stored_file(file);
  if (!text) {
    err = text.error();
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    return err == ENOENT || err == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Unreadable;
  }
  out = std::move(*text);
  return ReadOutcome::Read;
}

// The file text, refusing what would not read back.
Result<std::string> encode(const std::vector<WorkspaceDefinition>& list) {
  // The JSON reader refuses such weights, but a record filled in code never passed it. One of them
  // written as null would make the next load refuse the whole list.
  for (const auto& w : list)
    for (const auto& p : w.layout.panes)
      if (!std::isfinite(p.size_weight))
        return fail(fmt::format("sizeWeight of pane `{}` in workspace `{}` is not a finite number", p.id, w.id));
  return workspaces_to_text(list);
}

ordered_json answer_of(const WorkspaceDefinition& w) { return w.to_json(); }

}  // namespace

fs::path workspaces_file_path() {
  const auto dir = folders::app_config_dir();
  return dir ? *dir / "workspaces.json" : fs::path("workspaces.json");
}

// The lock is held while the file is read, so other callers wait for the result instead of seeing
// a half-loaded store.
void load_workspaces(WorkspaceStore& store) {
  const fs::path file = workspaces_file_path();
  std::lock_guard lock(store.mutex);
  if (store.loaded) return;
  // Set before reading: a failed load is not repeated, and a later call cannot overwrite changes
  // made in memory.
  store.loaded = true;
  sweep_stale_temporary_files(file.parent_path());
  std::string text;
  int err = 0;
  const auto refuse = [&](std::string reason) {
    store.load_refusal = refuse_at_load(file, std::move(reason));
    // An empty `kept` means the file is still in place, so the next write has to move it first.
    store.refused_at_load = !store.load_refusal->kept;
  };
  switch (read_file(file, text, err)) {
    case ReadOutcome::Missing: return;
    case ReadOutcome::Unreadable: refuse(unreadable_reason(file, err)); return;
    case ReadOutcome::Read: break;
  }
  auto list = workspaces_from_text(text);
  if (!list) {
    refuse(std::move(list.error()));
    return;
  }
  // An empty array is a valid file: no refusal is noted and the store's list stays as it is.
  if (list->empty()) return;
  // Changes memory only; the file gets the filled-in folders with the next write.
  for (auto& w : *list) w = normalize_workspace(std::move(w));
  store.workspaces = std::move(*list);
}

std::vector<WorkspaceDefinition> list_workspaces(WorkspaceStore& store) {
  std::lock_guard lock(store.mutex);
  return store.workspaces;
}

std::optional<WorkspaceDefinition> find_workspace(WorkspaceStore& store, std::string_view id) {
  std::lock_guard lock(store.mutex);
  for (const auto& w : store.workspaces)
    if (w.id == id) return w;
  return std::nullopt;
}

WorkspaceDefinition upsert_workspace(WorkspaceStore& store, WorkspaceDefinition workspace) {
  std::lock_guard lock(store.mutex);
  workspace = normalize_workspace(std::move(workspace));
  // Must come before the lookup below. Only a blank id is replaced: " a " keeps its spaces and is
  // a different entry from "a".
  if (trim_white_space(workspace.id).empty()) workspace.id = random_uuid_hyphenated();
  workspace.updated_at = std::to_string(unix_millis_now());
  auto& list = store.workspaces;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.id == workspace.id; });
  // Replacing in place keeps the workspace's position in the list.
  if (it != list.end())
    *it = workspace;
  else
    list.push_back(workspace);
  return workspace;
}

Status delete_workspace(WorkspaceStore& store, const std::string& id) {
  std::lock_guard lock(store.mutex);
  if (std::erase_if(store.workspaces, [&](const auto& w) { return w.id == id; }) == 0)
    return fail(std::string(kWorkspaceNotFound) + id);
  return {};
}

// Holds the lock from encoding to the end of the write, so an older list cannot land on top of a
// newer one.
Status persist_workspaces(WorkspaceStore& store) {
  const fs::path file = workspaces_file_path();
  std::lock_guard lock(store.mutex);
  if (auto r = make_private_folders(file.parent_path()); !r)
    return fail(write_failure(WriteStep::Folder, file, r.error()));
  // Encoded before the old file is moved, so a list that cannot be written leaves the disk as it
  // was.
  auto text = encode(store.workspaces);
  if (!text) return fail(std::move(text.error()));
  // The file the load could not use is kept, not overwritten.
  if (store.refused_at_load) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is gone still counts as a file to keep.
    if (::lstat(file.c_str(), &st) == 0) {
      auto aside = keep_refused_file_aside(file);
      if (!aside) return fail("Could not keep the unreadable " + file.string() + " aside: " + aside.error());
      if (store.load_refusal) store.load_refusal->kept = *aside;
    } else if (errno != ENOENT) {
      // Any error but "not there" leaves open whether a file exists, so nothing is written and the
      // flag stays set for the next attempt.
      return fail(write_failure(WriteStep::Replace, file, last_os_error()));
    }
    // Cleared before the write: even if that fails, the old file is no longer in the way.
    store.refused_at_load = false;
  }
  return write_file_atomically(file.string(), *text, NewFileMode::Private);
}

namespace {

// Writes the list after a change; a failed write puts back the list as it
// was before the change (`before`), so memory holds what the file holds.
Status persist_or_restore(WorkspaceStore& store, std::vector<WorkspaceDefinition> before) {
  auto r = persist_workspaces(store);
  if (!r) {
    // Taken only now, because persist_workspaces locks the same mutex.
    std::lock_guard lock(store.mutex);
    store.workspaces = std::move(before);
  }
  return r;
}

}  // namespace

// The handlers hold `store` by reference, so it has to outlive the table.
void register_workspace_commands(command::Table& t, WorkspaceStore& store) {
  using command::Answer, command::Context;
  namespace arg = command::arg;

  t.at_start([&store] {
    load_workspaces(store);
    append_log_line("workspaces loaded");
  });

  t.quick<>("workspace_list", {}, [&store](Context&) -> Answer {
    return workspaces_to_json(list_workspaces(store));
  });
  t.sync<arg::Record<WorkspaceDefinition>>(
      "workspace_save", {"workspace"}, [&store](Context&, WorkspaceDefinition workspace) -> Answer {
        auto before = list_workspaces(store);
        // The answer is this record, not the one received: it carries the id, folders and time
        // stamp given on saving.
        const WorkspaceDefinition stored = upsert_workspace(store, std::move(workspace));
        if (auto r = persist_or_restore(store, std::move(before)); !r) return fail(std::move(r.error()));
        return answer_of(stored);
      });
  t.sync<arg::Text>("workspace_delete", {"id"}, [&store](Context&, std::string id) -> Answer {
    auto before = list_workspaces(store);
    // An unknown id returns before the write, so the file is not touched.
    if (auto r = delete_workspace(store, id); !r) return fail(std::move(r.error()));
    if (auto r = persist_or_restore(store, std::move(before)); !r) return fail(std::move(r.error()));
    return nullptr;
  });
}

}  // namespace buildloft::workspace
