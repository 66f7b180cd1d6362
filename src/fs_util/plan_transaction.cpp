/*
 * Applies a code plan to a workspace so that it can be undone, even after a crash. begin creates a
 * journal folder; write records a file's original and the hash of its new text before changing the
 * file; commit deletes the journal's header, and roll_back restores the originals. At start,
 * recover rolls back journals that still have a readable header and removes the rest. A file is
 * restored only if its present hash is one the plan wrote or an in-place write was under way;
 * other changes are kept. Open transactions share one mutex.
 */
#include "fs_util/plan_transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/fd.hpp"
#include "core/folders.hpp"
#include "core/runtime_area.hpp"
#include "core/runtime_root.hpp"
#include "core/sha256.hpp"
#include "core/stored_file.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "fs_util/page_merge.hpp"
#include "fs_util/text.hpp"

namespace buildloft::fs_util {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnknownTransaction = "Unknown code plan transaction";
constexpr const char* kHeaderName = "transaction.json";
constexpr const char* kFilesName = "files.journal";
constexpr std::uintmax_t kJournalRecordCap = 64u * 1024 * 1024;

// One record of the files journal: its compact JSON, a blank, the JSON's
// SHA-256 and a line break. A record cut short by a crash fails its hash and
// ends the journal: the workspace write it was to precede never began.
std::string journal_line(const ordered_json& record) {
  std::string text = json_text(record);
  text += ' ';
  // The hash covers the JSON alone, so the blank just added is left out. JSON escapes line breaks
  // inside strings, which lets the raw one below mark the end of the record.
  text += sha256_hex(text.substr(0, text.size() - 1));
  text += '\n';
  return text;
}

std::vector<json> journal_records(std::string_view text) {
  std::vector<json> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Text without a closing line break is a record cut short, so reading ends there and the
    // records before it stand.
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // The last blank is the right split: the hash holds none, while the JSON before it may hold
    // many.
    const auto blank = line.rfind(' ');
    if (blank == std::string_view::npos || sha256_hex(line.substr(0, blank)) != line.substr(blank + 1)) break;
    auto parsed = parse_json(line.substr(0, blank));
    if (!parsed) break;
    out.push_back(std::move(*parsed));
  }
  return out;
}

// What a file holds now: its text, or none when it is not there. Only "not
// found" counts as absent.
Result<std::optional<std::string>> current_text(const std::string& root, const std::string& file) {
  auto text = read_workspace_file(root, file);
  if (text) return std::optional<std::string>(std::move(*text));
  // This depends on the wording of read_workspace_file's error. If that text changed, a missing
  // file would become a failure and a plan could no longer create files.
  if (text.error().starts_with("File not found: ")) return std::optional<std::string>();
  return fail(text.error());
}

ordered_json entry_json(const PlanJournalEntry& e) {
  ordered_json j = ordered_json::object();
  j["file"] = e.file;
  // Null and "" differ: null means the file did not exist and is deleted on rollback, "" means it
  // was empty and is written back empty.
  j["original"] = e.original ? ordered_json(*e.original) : ordered_json(nullptr);
  j["createdFolders"] = e.created_folders;
  j["written"] = e.written;
  return j;
}

std::optional<PlanJournalEntry> entry_from(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const json* file = json_member(j, "file");
  const json* original = json_member(j, "original");
  const json* folders = json_member(j, "createdFolders");
  const json* written = json_member(j, "written");
  // Recovery also uses this refusal to tell a file's first, full record from the short ones that
  // follow, which lack "original" and "createdFolders".
  if (!file || !file->is_string() || !original || !(original->is_string() || original->is_null()) || !folders ||
      !folders->is_array() || !written || !written->is_array())
    return std::nullopt;
  PlanJournalEntry e;
  e.file = file->get<std::string>();
  if (original->is_string()) e.original = original->get<std::string>();
  for (const auto& f : *folders) {
    if (!f.is_string()) return std::nullopt;
    e.created_folders.push_back(f.get<std::string>());
  }
  for (const auto& w : *written) {
    if (!w.is_string()) return std::nullopt;
    e.written.push_back(w.get<std::string>());
  }
  return e;
}

std::optional<json> read_record(const fs::path& path) {
  auto text = read_stored_file(path, LastLink::Refuse, kJournalRecordCap);
  // The size is tested again on the text itself, so one above the cap is refused whatever the read
  // returned.
  if (!text || text->size() > kJournalRecordCap) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

#ifdef BUILDLOFT_TEST_HOOKS
std::mutex g_fault_mutex;
std::map<std::string, int, std::less<>> g_unlink_faults;  // journal file name -> errno of its next removal

std::function<void(std::string_view)> g_step_hook;

void step_point(std::string_view point) {
  if (g_step_hook) g_step_hook(point);
}

int injected_unlink_fault(std::string_view name) {
  std::lock_guard lock(g_fault_mutex);
  auto it = g_unlink_faults.find(name);
  if (it == g_unlink_faults.end()) return 0;
  const int error = it->second;
  // A fault is used up by one removal, so the next attempt on the same name goes to the real
  // unlink.
  g_unlink_faults.erase(it);
  return error;
}
#else
constexpr int injected_unlink_fault(std::string_view) { return 0; }
constexpr void step_point(std::string_view) {}
#endif

// Removes one file of a journal folder; 0 or the error.
int unlink_journal_file(const fs::path& folder, const char* name) {
  if (int e = injected_unlink_fault(name)) return e;
  // A file that is already gone counts as removed, which lets an interrupted or repeated clean-up
  // run again.
  return ::unlink((folder / name).c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

// Marks a journal as ended: without its header it holds nothing to undo, so
// no later start rolls it back. Until this succeeds the journal is whole.
Status disarm_journal(const fs::path& folder) {
  if (int e = unlink_journal_file(folder, kHeaderName)) return fail(os_error_text(e));
  step_point("journal disarmed");
  // The removal has to reach the disk: otherwise a crash could bring the header back, and the next
  // start would roll back a plan already reported as committed.
  return sync_folder(folder.string());
}

// Removes a journal folder with everything in it.
Status remove_journal(const fs::path& folder) {
  int e = unlink_journal_file(folder, kFilesName);
  if (e == 0) {
    UniqueFd parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The tree is removed by name relative to its opened parent. If the parent cannot be opened,
    // errno from that open is the result.
    e = parent ? runtime_detail::remove_tree_at(parent.get(), folder.filename().string()) : errno;
  }
  if (e == 0) return {};
  return fail(os_error_text(e));
}

// Disarms and removes an ended journal; the error, logged, when it stays.
std::optional<std::string> end_journal(const fs::path& folder) {
  // Disarming comes first: a crash between the two steps leaves a folder without a header, which
  // recovery simply removes. The other way round, a header could outlive the originals it depends
  // on.
  Status ended = disarm_journal(folder);
  if (ended) ended = remove_journal(folder);
  if (ended) return std::nullopt;
  std::string error = "Could not remove the code plan journal: " + ended.error();
  append_log_line(fmt::format("code plan journal {}: {}", folder.filename().string(), error));
  return error;
}

std::string folder_of_path(const std::string& file) {
  const auto slash = file.rfind('/');
  // "src/a.txt" gives "src"; a file directly in the root gives "", which stands for the root
  // itself.
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

}  // namespace

ordered_json PlanRollback::to_json() const {
  ordered_json j = ordered_json::object();
  j["restored"] = restored;
  j["kept"] = kept;
  ordered_json f = ordered_json::array();
  for (const auto& [file, error] : failed) f.push_back(ordered_json{{"file", file}, {"error", error}});
  j["failed"] = std::move(f);
  j["removedFolders"] = removed_folders;
  j["changed"] = changed;
  j["journalError"] = journal_error ? ordered_json(*journal_error) : ordered_json(nullptr);
  return j;
}

PlanRollback roll_back_plan_files(const std::string& root, const std::vector<PlanJournalEntry>& entries, bool sweep,
                                  const std::function<Status(const std::string& file)>& note_in_place) {
  PlanRollback out;
  std::vector<std::pair<std::size_t, int>> outcome;  // entry, 0 untouched 1 restored 2 kept 3 failed
  // Runs backwards, so the file the plan touched last is restored first.
  for (std::size_t i = entries.size(); i-- > 0;) {
    const PlanJournalEntry& e = entries[i];
    auto now = current_text(root, e.file);
    // A file that cannot be read is reported as failed, not as kept, because failures make the
    // callers hold on to the journal and its originals.
    if (!now) {
      out.failed.emplace_back(e.file, now.error());
      outcome.emplace_back(i, 3);
      continue;
    }
    // Also true when both are none, a new file that was never created. Such entries appear in no
    // list, and a second rollback passes over files restored by the first.
    if (*now == e.original) continue;  // never written, or written back already
    // A half-finished in-place write matches no recorded hash, so `restoring` has to count as
    // ours. Otherwise any hash the plan wrote will do: with h1 and h2 recorded, a file still
    // holding h1 is restored as well.
    const bool ours = e.restoring || (now->has_value() && std::find(e.written.begin(), e.written.end(),
                                                                    sha256_hex(**now)) != e.written.end());
    // This covers a file edited after the plan wrote it and one deleted since, which has no text
    // to match.
    if (!ours) {
      outcome.emplace_back(i, 2);
      continue;
    }
    Status put = [&]() -> Status {
      if (!e.original) {
        auto removed = delete_workspace_file(root, e.file);
        if (!removed) return fail(removed.error());
        return {};
      }
      // Replacing a file with several hard links would detach this name from the others, so the
      // text is overwritten where it lies. The note must come first: if the overwrite is cut
      // short, no hash would show the file as ours.
      if (now->has_value() && workspace_file_links(root, e.file) > 1) {
        if (Status noted = note_in_place(e.file); !noted) return noted;
        step_point("restore in place noted");
        return write_workspace_file_in_place(root, e.file, *e.original);
      }
      // The folder flush is put off and done once for all the touched folders at the end.
      auto written = write_workspace_file({root, e.file, *e.original, std::string("overwrite")}, FolderSync::Later);
      if (!written) return fail(written.error());
      return {};
    }();
    step_point("file restored");
    if (put) {
      outcome.emplace_back(i, 1);
    } else {
      out.failed.emplace_back(e.file, put.error());
      outcome.emplace_back(i, 3);
    }
  }
  // The results were gathered backwards; sorting by entry index lists the files in the order in
  // which the plan first touched them.
  std::sort(outcome.begin(), outcome.end());
  for (const auto& [i, kind] : outcome) {
    out.changed.push_back(entries[i].file);
    if (kind == 1) out.restored.push_back(entries[i].file);
    // A subset of `restored`: for a file without an original, being restored means being deleted.
    if (kind == 1 && !entries[i].original) out.made.push_back(entries[i].file);
    if (kind == 2) out.kept.push_back(entries[i].file);
  }
  std::vector<std::string> folders, touched;
  for (const auto& e : entries) {
    folders.insert(folders.end(), e.created_folders.begin(), e.created_folders.end());
    touched.push_back(folder_of_path(e.file));
  }
  // Set by recovery only, where a crashed write may have left temporary files behind.
  if (sweep) {
    touched.insert(touched.end(), folders.begin(), folders.end());
    sweep_workspace_temporary_files(root, touched);
  }
  // Has to follow the loop above, since a folder the plan created can be empty only once the
  // plan's files in it are gone.
  out.removed_folders = remove_empty_workspace_folders(root, folders);
  // Every restore on disk before the journal may go.
  for (const auto& f : out.removed_folders) touched.push_back(folder_of_path(f));
  sync_workspace_folders(root, touched);
  return out;
}

namespace {

bool made_by_plan(const PlanRollback& r, const std::string& file) {
  return std::find(r.made.begin(), r.made.end(), file) != r.made.end();
}

// "N changed file(s) restored", and the files the plan made and the rollback
// removed apart from them.
std::string rollback_count(const PlanRollback& r) {
  const std::size_t made = r.made.size();
  // `made` is part of `restored`, so this cannot go below zero: 5 restored of which 2 made gives
  // "3 changed file(s) restored, 2 new file(s) removed."
  std::string s = fmt::format("{} changed file(s) restored", r.restored.size() - made);
  if (made > 0) s += fmt::format(", {} new file(s) removed", made);
  return s + ".";
}

std::string rollback_lines(const PlanRollback& r) {
  std::string s;
  for (const auto& f : r.restored) s += (made_by_plan(r, f) ? "\nRemoved " : "\nRestored ") + f;
  for (const auto& f : r.kept) s += "\nkept your later change to " + f;
  if (!r.failed.empty()) {
    s += "\nRollback incomplete:";
    for (const auto& [f, e] : r.failed) s += "\n" + f + ": " + e;
  }
  return s;
}

}  // namespace

std::string recovered_plan_summary(const PlanRollback& r) {
  return "Rolled back after an interruption: " + rollback_count(r) + rollback_lines(r);
}

std::string finished_rollback_note(const PlanRollback& r) {
  // Kept files alone give no note; an empty text tells the receiver that this rollback had nothing
  // left to do.
  if (r.restored.empty() && r.failed.empty()) return {};
  return "The rollback was finished at the next start: " + rollback_count(r) + rollback_lines(r);
}

Result<fs::path> plan_journal_folder() {
  auto data = folders::app_data_dir();
  if (!data) return fail("Could not find the application data folder");
  return *data / "code-plan-journal";
}

// Gives the hard links of one file a single name within the transaction. Without it, a second name
// would get its own entry, and that entry's "original" would be text the plan had already written.
std::string PlanTransactions::one_name(Transaction& t, const std::string& file) {
  auto id = workspace_file_identity(t.root, file);
  // A file that is missing, cannot be identified or has just one link keeps the name it came with.
  if (!id || id->links < 2) return file;
  auto [known, added] = t.linked.try_emplace({id->device, id->inode}, file);
  // A name linked since the plan wrote the file under another: the journalled one.
  if (!added) return known->second;
  // First sight of this inode: an entry made while the file had a single link may already cover
  // it. If the plan wrote "a.txt" and "b.txt" was linked to it later, "b.txt" maps to "a.txt".
  for (const auto& e : t.entries) {
    auto other = e.file == file ? id : workspace_file_identity(t.root, e.file);
    if (other && other->device == id->device && other->inode == id->inode) {
      known->second = e.file;
      break;
    }
  }
  return known->second;
}

// The caller must hold mutex_ and keep holding it while it uses the pointer, since commit and take
// remove entries under the same lock.
PlanTransactions::Transaction* PlanTransactions::find(std::string_view id) {
  auto it = open_.find(id);
  return it == open_.end() ? nullptr : it->second.get();
}

// Notes in an open files journal that `file` is being restored in place.
Status note_restoring(int journal, const std::string& file) {
  // Recovery reads this record back as `restoring`. It is flushed before returning, because the
  // overwrite that follows may leave text that matches no hash.
  Status saved = write_all(journal, journal_line(ordered_json{{"file", file}, {"restoring", true}}));
  if (saved && ::fdatasync(journal) != 0) saved = fail(last_os_error());
  if (!saved) return fail("Could not write the code plan journal: " + saved.error());
  return {};
}

Status PlanTransactions::save_entry(const Transaction& t, std::size_t i, bool first, bool in_place) {
  const PlanJournalEntry& e = t.entries[i];
  // The first record of a file carries its original; later ones add only the newest hash, so the
  // original is stored once however often the file is written.
  ordered_json record =
      first ? entry_json(e) : ordered_json{{"file", e.file}, {"written", ordered_json::array({e.written.back()})}};
  if (in_place) record["inPlace"] = true;
  // Nothing is flushed here. The caller has to do that before the workspace file changes.
  Status saved = write_all(t.journal.get(), journal_line(record));
  if (!saved) return fail("Could not write the code plan journal: " + saved.error());
  return {};
}

Result<std::string> PlanTransactions::begin(std::string_view workspace_root, std::string run_id,
                                            std::string run_workspace) {
  auto root = canonical_workspace_root(workspace_root);
  if (!root) return fail(root.error());
  auto t = std::make_unique<Transaction>();
  t->root = std::move(*root);
  // The caller's spelling is kept for paths in answers and for error texts, while files are
  // reached through the canonical root.
  t->display_root = std::string(trim_white_space(workspace_root));
  const std::string id = random_uuid_simple();
  t->folder = journals_ / id;
  if (auto made = make_private_folders(t->folder); !made)
    return fail("Could not write the code plan journal: " + made.error());
  ordered_json header = ordered_json::object();
  header["root"] = t->root;
  header["runId"] = run_id;
  header["workspace"] = run_workspace;
  Status opened = [&]() -> Status {
    // Exclusive creation ensures that an existing journal is not reused, and append mode puts each
    // record after the last. The mode keeps the originals readable by the owner alone.
    t->journal = UniqueFd(::open((t->folder / kFilesName).c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!t->journal) return fail(last_os_error());
    if (::fsync(t->journal.get()) != 0) return fail(last_os_error());
    // The header last: a journal without it holds nothing to undo.
    if (auto saved = write_file_atomically((t->folder / kHeaderName).string(), json_text(header)); !saved) return saved;
    // Flushes the parent, so that the new journal folder itself survives a crash and not just its
    // contents.
    return sync_folder(journals_.string());
  }();
  if (!opened) {
    (void)remove_journal(t->folder);
    return fail("Could not write the code plan journal: " + opened.error());
  }
  // The lock covers the insertion only: until the id is returned, no other call can ask for this
  // transaction, so the disk work above needs none.
  std::lock_guard lock(mutex_);
  open_.emplace(id, std::move(t));
  return id;
}

Result<PlanTransactions::Read> PlanTransactions::read(std::string_view id, std::string_view relative_path) {
  std::lock_guard lock(mutex_);
  Transaction* t = find(id);
  if (!t) return fail(kUnknownTransaction);
  auto key = workspace_file_key(t->display_root, relative_path);
  if (!key) return fail(key.error());
  key->file = one_name(*t, key->file);
  auto text = read_workspace_file(t->root, key->file);
  if (!text) {
    // The commands' own text, with the path as the caller spelled it.
    auto spelled = read_workspace_file(t->display_root, relative_path);
    // The second read is made for its error text. If it succeeds after all, the first error is
    // returned.
    return fail(spelled ? text.error() : spelled.error());
  }
  // This hash can be handed back to write as `base_sha256`, which then refuses if the file has
  // changed in between.
  std::string sha256 = sha256_hex(*text);
  return Read{std::move(key->file), std::move(*text), std::move(sha256)};
}

Result<ordered_json> PlanTransactions::write(std::string_view id, const WriteWorkspaceFilePayload& payload,
                                             const std::optional<std::string>& base_sha256) {
  std::lock_guard lock(mutex_);
  Transaction* t = find(id);
  if (!t) return fail(kUnknownTransaction);
  auto key = workspace_file_key(t->display_root, payload.relative_path);
  if (!key) return fail(key.error());
  const std::string file = one_name(*t, key->file);

  std::optional<std::string> now;
  auto known = t->index.find(file);
  const bool first = known == t->index.end();
  if (first) {
    auto original = current_text(t->root, file);
    if (!original) return fail(original.error());
    now = *original;
  } else {
    auto current = current_text(t->root, file);
    if (!current) return fail(current.error());
    now = std::move(*current);
  }
  // A given base also refuses a file that has vanished. Without a base the write goes ahead over
  // whatever is there.
  if (base_sha256 && (!now || sha256_hex(*now) != *base_sha256))
    return fail("The file changed while the plan was applied: " + file);

  // Only two mode names are tested below; another value acts as an overwrite, and so do those two
  // when the file does not exist.
  const std::string mode = to_lower_unicode(payload.merge_mode.value_or("overwrite"));
  ordered_json answer = ordered_json::object();
  // Returns before anything is journalled, so a skipped file has no part in the rollback.
  if (mode == "skip_if_exists" && now) {
    answer = WorkspaceFileWriteResult{t->display_root + "/" + file, false, false, true}.to_json();
    answer["file"] = file;
    return answer;
  }
  const bool merge = mode == "merge_html_body" && now;
  const std::string text = merge ? merge_html_body(*now, payload.content) : payload.content;

  std::size_t i;
  if (first) {
    PlanJournalEntry e;
    e.file = file;
    e.original = now;
    // Must be gathered before the write, which creates these folders; afterwards none would be
    // missing and the rollback could not remove them.
    e.created_folders = missing_workspace_folders(t->root, file);
    i = t->entries.size();
    t->entries.push_back(std::move(e));
  } else {
    i = known->second;
  }
  // Added before save_entry, which reads the newest hash from here. Earlier hashes stay, because
  // the file holds an earlier text until the new one replaces it.
  t->entries[i].written.push_back(sha256_hex(text));
  // Takes back the step above when the journal could not be written. It runs only before the index
  // gains a new file, so the index does not point at a removed entry.
  const auto forget = [&] {
    if (first)
      t->entries.pop_back();
    else
      t->entries[i].written.pop_back();
  };
  // Every name of a file with other hard links sees the change: it is
  // written in place, once the journal holding its original is on disk.
  const bool in_place = now && workspace_file_links(t->root, file) > 1;
  // The journal holds the original and this text's hash before the file
  // changes: its flush runs beside the new text's own, and the file is
  // replaced once both are on disk.
  if (auto saved = save_entry(*t, i, first, in_place); !saved) {
    forget();
    return fail(saved.error());
  }
  step_point("write journalled");
  if (in_place) {
    // Overwriting in place destroys the only other copy of the original, so this flush is waited
    // for and not run beside the write.
    if (::fdatasync(t->journal.get()) != 0) {
      const std::string error = last_os_error();
      forget();
      return fail("Could not write the code plan journal: " + error);
    }
    if (first) t->index.emplace(file, i);
    PlanJournalEntry& e = t->entries[i];
    // Stays set if the write below fails, so a rollback restores the half-written file although
    // its hash is unknown.
    e.restoring = true;
    step_point("write flushed");
    if (Status put = write_workspace_file_in_place(t->root, file, text); !put) return fail(put.error());
    e.restoring = false;
    step_point("file written");
    // Unflushed: lost, it only leaves the file to the rollback.
    (void)write_all(t->journal.get(), journal_line(ordered_json{{"file", file}, {"inPlace", false}}));
    step_point("write in place ended");
    answer = WorkspaceFileWriteResult{t->display_root + "/" + file, true, merge, false}.to_json();
    answer["file"] = file;
    return answer;
  }
  // Deferred to the rename where no thread can be started.
  auto flushed = std::async(std::launch::async | std::launch::deferred,
                            [fd = t->journal.get()] { return ::fdatasync(fd) == 0 ? 0 : errno; });
  // Stays 0 if the write fails before its callback runs. The future's destructor then waits for a
  // started flush, so the descriptor is not in use after this call returns.
  int journal_error = 0;
  // The journal can undo the write whether or not its rename has reached
  // the disk; the commit flushes the folders.
  auto written = write_workspace_file({t->root, file, text, std::string("overwrite")}, FolderSync::Later, [&] {
    // Waits for the journal's flush and hands its error to the write, which ties the replacement
    // of the file to a journal that is on disk.
    journal_error = flushed.get();
    if (journal_error == 0) step_point("write flushed");
    return journal_error;
  });
  if (written) step_point("file written");
  if (journal_error != 0) {
    forget();
    return fail("Could not write the code plan journal: " + os_error_text(journal_error));
  }
  // Indexed even when the write failed, since its record is in the journal. A later write then
  // goes on from the same original, and a rollback passes over a file that still equals it.
  if (first) t->index.emplace(file, i);
  if (!written) return fail(written.error());
  answer = WorkspaceFileWriteResult{t->display_root + "/" + file, true, merge, false}.to_json();
  answer["file"] = file;
  return answer;
}

// Moves the transaction out under the lock, so the rollback runs without blocking other plans. A
// second rollback or a late write with this id finds nothing.
std::unique_ptr<PlanTransactions::Transaction> PlanTransactions::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  auto t = std::move(it->second);
  open_.erase(it);
  return t;
}

Result<PlanRollback> PlanTransactions::roll_back(std::string_view id) {
  auto t = take(id);
  if (!t) return fail(kUnknownTransaction);
  // The journal is still open in `t`, so notes about restores in place are appended to the file
  // that recovery would read.
  PlanRollback r = roll_back_plan_files(t->root, t->entries, false,
                                        [fd = t->journal.get()](const std::string& f) { return note_restoring(fd, f); });
  // A failed restore leaves the originals to the next start.
  if (r.failed.empty()) r.journal_error = end_journal(t->folder);
  return r;
}

Result<PlanCommit> PlanTransactions::commit(std::string_view id) {
  std::unique_ptr<Transaction> t;
  {
    // Held through the flushes and the disarming, so no write can join the plan while it is being
    // committed.
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return fail(kUnknownTransaction);
    // Every rename on disk before the originals go.
    std::vector<std::string> folders;
    // A new folder is an entry in its parent, so the parent is flushed too. For "a/b/c.txt" with
    // "a" and "a/b" created, the list is "a/b", the root and "a".
    for (const auto& e : it->second->entries) {
      folders.push_back(folder_of_path(e.file));
      for (const auto& f : e.created_folders) folders.push_back(folder_of_path(f));
    }
    sync_workspace_folders(it->second->root, folders);
    // Committed once the journal can no longer be rolled back; until then it
    // stays open, to be rolled back.
    if (Status disarmed = disarm_journal(it->second->folder); !disarmed) {
      append_log_line(fmt::format("code plan journal {}: could not commit: {}", it->first, disarmed.error()));
      return fail("Could not commit the code plan: " + disarmed.error());
    }
    t = std::move(it->second);
    open_.erase(it);
  }
  PlanCommit out;
  // The plan is already committed, so a failure here is only reported. The folder left behind has
  // no header, and the next start removes it.
  if (Status removed = remove_journal(t->folder); !removed) {
    out.journal_error = "Could not remove the code plan journal: " + removed.error();
    append_log_line(fmt::format("code plan journal {}: {}", t->folder.filename().string(), *out.journal_error));
  }
  return out;
}

ordered_json PlanCommit::to_json() const {
  return ordered_json{{"journalError", journal_error ? ordered_json(*journal_error) : ordered_json(nullptr)}};
}

#ifdef BUILDLOFT_TEST_HOOKS
void fail_next_journal_unlink(std::string name, int error) {
  std::lock_guard lock(g_fault_mutex);
  g_unlink_faults[std::move(name)] = error;
}

void on_plan_step(std::function<void(std::string_view point)> hook) { g_step_hook = std::move(hook); }
#endif

void PlanTransactions::recover(const fs::path& journal_folder,
                               const std::function<void(const RecoveredPlanRun&)>& mend) {
  std::error_code ec;
  if (!fs::is_directory(journal_folder, ec)) return;
  // Collected first, because the loop below removes folders from the directory being listed.
  std::vector<fs::path> journals;
  for (const auto& e : fs::directory_iterator(journal_folder, ec))
    if (e.is_directory(ec) && !e.is_symlink(ec)) journals.push_back(e.path());
  for (const auto& folder : journals) {
    auto header = read_record(folder / kHeaderName);
    const json* root = header ? json_member(*header, "root") : nullptr;
    if (!root || !root->is_string()) {
      // Torn before its header landed, or ended: nothing to undo under it.
      if (Status removed = remove_journal(folder); !removed)
        append_log_line(fmt::format("code plan journal {}: could not remove it: {}", folder.filename().string(),
                                    removed.error()));
      continue;
    }
    std::vector<PlanJournalEntry> entries;
    // The files journal holds many originals, so it gets 16 times the cap of a single record file,
    // 1 GiB. If it cannot be read there are no entries, and nothing is restored.
    auto text = read_stored_file(folder / kFilesName, LastLink::Refuse, kJournalRecordCap * 16);
    // Replays the records in the order written. A full entry with h1, then h2 with "inPlace" true,
    // then "inPlace" false leaves both hashes and `restoring` off; a crash before the last record
    // leaves it on.
    for (const json& record : journal_records(text ? *text : std::string())) {
      if (auto entry = entry_from(record)) {
        const json* in_place = json_member(record, "inPlace");
        entry->restoring = in_place && in_place->is_boolean() && in_place->get<bool>();
        entries.push_back(std::move(*entry));
        continue;
      }
      // A later write of a file already journalled, or its restore in place begun.
      const json* file = json_member(record, "file");
      const json* written = json_member(record, "written");
      const json* restoring = json_member(record, "restoring");
      if (file && file->is_string() && restoring && restoring->is_boolean() && restoring->get<bool>()) {
        for (auto& e : entries)
          if (e.file == file->get<std::string>()) e.restoring = true;
        continue;
      }
      // An in-place write begun (with its text's hash) or ended.
      const json* in_place = json_member(record, "inPlace");
      if (file && file->is_string() && in_place && in_place->is_boolean()) {
        for (auto& e : entries)
          if (e.file == file->get<std::string>()) e.restoring = in_place->get<bool>();
        // A record that ends an in-place write carries no hash and is done here. One that begins
        // it goes on, so its hash is added below.
        if (!written) continue;
      }
      if (!file || !file->is_string() || !written || !written->is_array() || written->size() != 1 ||
          !written->front().is_string())
        continue;
      for (auto& e : entries)
        if (e.file == file->get<std::string>()) e.written.push_back(written->front().get<std::string>());
    }
    // Opened for appending, so that a crash during this recovery is covered as well. If it cannot
    // be opened, only restores in place fail; the others do not need it.
    UniqueFd journal(::open((folder / kFilesName).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    PlanRollback r = roll_back_plan_files(root->get<std::string>(), entries, true, [&](const std::string& f) -> Status {
      if (!journal) return fail("Could not write the code plan journal: " + last_os_error());
      return note_restoring(journal.get(), f);
    });
    append_log_line(fmt::format("code plan journal {} rolled back at start: {} restored, {} kept, {} failed",
                                folder.filename().string(), r.restored.size(), r.kept.size(), r.failed.size()));
    const json* run = json_member(*header, "runId");
    const json* workspace = json_member(*header, "workspace");
    // A plan begun without a run id stored "", so there is no run to mend. Otherwise this is
    // called even when some files failed, and the summary names them.
    if (mend && run && run->is_string() && !run->get<std::string>().empty() && workspace && workspace->is_string())
      mend({run->get<std::string>(), workspace->get<std::string>(), recovered_plan_summary(r),
            finished_rollback_note(r)});
    // After a failure the journal stays and the next start tries again; files already restored
    // then equal their originals and are passed over.
    if (r.failed.empty()) (void)end_journal(folder);
  }
}

}  // namespace buildloft::fs_util
