#pragma once
// The transaction that applies an approved code plan to a workspace. Files
// are keyed by their real path below the root, as the workspace file
// commands reach them. Before the first write of a file its original is kept
// in a journal in the application's data folder (private; each record
// flushed to disk, and checked by its hash when read back), and every text the plan writes is noted
// there by its hash. A rollback restores only files that still hold what the
// plan wrote, keeps the user's later changes, and removes the empty folders
// the plan made. A journal left by a process that ended in the middle is
// rolled back the same way at the next start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "fs_util/workspace_files.hpp"

namespace buildloft::fs_util {

// One file of a transaction, in the order of first touch.
struct PlanJournalEntry {
  std::string file;                     // real relative path
  std::optional<std::string> original;  // none: it did not exist
  std::vector<std::string> created_folders;
  std::vector<std::string> written;  // SHA-256 (hex) of each text the plan wrote or was about to
  // A restore in place was begun: whatever the file holds is the plan's.
  bool restoring = false;
};

struct PlanRollback {
  std::vector<std::string> restored;  // put back (or removed again)
  std::vector<std::string> made;      // of those, the files the plan had made, removed again
  std::vector<std::string> kept;      // changed after the plan wrote them: left as they are
  std::vector<std::pair<std::string, std::string>> failed;  // file, error text
  std::vector<std::string> removed_folders;
  // The files that differed from their originals: restored, kept and failed, in order of first touch.
  std::vector<std::string> changed;
  // Set when everything was put back but the journal could not be removed.
  std::optional<std::string> journal_error;
  ordered_json to_json() const;
};

struct PlanCommit {
  // Set when the plan was kept but its journal could not be removed.
  std::optional<std::string> journal_error;
  ordered_json to_json() const;
};

// Puts the entries back, the last touched first (see above); with `sweep`,
// also removes the temporary files a killed write left in their folders. A
// file with other hard links is restored in place, so that every link sees
// its original, once `note_in_place` has journalled that it is (a restore
// cut short is then still the plan's to finish).
PlanRollback roll_back_plan_files(const std::string& canonical_root, const std::vector<PlanJournalEntry>& entries,
                                  bool sweep, const std::function<Status(const std::string& file)>& note_in_place);

// A run record to mend after a rollback at start.
struct RecoveredPlanRun {
  std::string run_id;
  std::string workspace;
  std::string summary;  // for a record still "running"
  // For a record that holds its outcome: that the rollback was finished at
  // this start; empty when this start restored nothing.
  std::string finished_note;
};

// <data>/io.quorlenix.buildloft/code-plan-journal
Result<std::filesystem::path> plan_journal_folder();

class PlanTransactions {
 public:
  explicit PlanTransactions(std::filesystem::path journal_folder) : journals_(std::move(journal_folder)) {}

  // A new transaction on the workspace; its journal exists when this returns.
  Result<std::string> begin(std::string_view workspace_root, std::string run_id, std::string run_workspace);
  struct Read {
    std::string file;
    std::string content;
    std::string sha256;  // of content, hex: what a write names as its base
  };
  Result<Read> read(std::string_view id, std::string_view relative_path);
  // Writes as write_workspace_file does, the original journalled first. With
  // `base_sha256`, the file must still hold the text of that hash (what the
  // change was made from, as a read answered it). A file with other hard
  // links is one file under all its names (read and written under the one
  // it was journalled by, else the first the transaction met) and is written in place, so every name sees the
  // change; until that write has ended, whatever it holds is the plan's.
  Result<ordered_json> write(std::string_view id, const WriteWorkspaceFilePayload& payload,
                             const std::optional<std::string>& base_sha256);
  // Ends the transaction: rolled back, or kept. The journal goes, unless a
  // restore failed; first it is marked ended, so that no later start rolls
  // back a plan that was kept or undoes a rollback's record. A commit that
  // cannot mark it leaves the transaction open, to be rolled back.
  Result<PlanRollback> roll_back(std::string_view id);
  Result<PlanCommit> commit(std::string_view id);

  // Rolls back every journal left in the folder; each run it names is told to `mend`.
  static void recover(const std::filesystem::path& journal_folder,
                      const std::function<void(const RecoveredPlanRun&)>& mend);

 private:
  struct Transaction {
    std::string root;  // canonical
    std::string display_root;
    std::filesystem::path folder;  // its journal
    UniqueFd journal;              // the files journal, appended to
    std::vector<PlanJournalEntry> entries;
    std::map<std::string, std::size_t> index;  // file -> entry
    // Files with other hard links, by device and inode: the name they go by.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> linked;
  };
  // The name the transaction knows this real relative path's file by.
  static std::string one_name(Transaction& t, const std::string& file);
  Transaction* find(std::string_view id);
  // Ends the transaction's life in the table; null when there is none.
  std::unique_ptr<Transaction> take(std::string_view id);
  Status save_entry(const Transaction& t, std::size_t i, bool first, bool in_place);

  std::filesystem::path journals_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Transaction>, std::less<>> open_;
};

#ifdef BUILDLOFT_TEST_HOOKS
// Test builds: the next removal of the journal file `name` ("transaction.json"
// or "files.journal") fails with `error`.
void fail_next_journal_unlink(std::string name, int error);
// Test builds: `hook` runs at each point where a crash may end a write,
// restore or journal step (its name given); empty, none runs.
void on_plan_step(std::function<void(std::string_view point)> hook);
#endif

// The summary a recovered run's record gets.
std::string recovered_plan_summary(const PlanRollback& rollback);
// What a recovered run whose record holds its outcome gets after it.
std::string finished_rollback_note(const PlanRollback& rollback);

}  // namespace buildloft::fs_util
