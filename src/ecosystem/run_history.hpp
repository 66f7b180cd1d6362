#pragma once
// The local run history: receipts of the agent runs the pages start, kept in
// <data>/activity/runs.json, newest first, at most 200.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace buildloft::ecosystem {

inline constexpr std::size_t kHistoryLimit = 200;
inline constexpr std::uintmax_t kHistoryMaxBytes = 4'194'304;
inline constexpr std::size_t kRunTitleMaxBytes = 500;
inline constexpr std::size_t kRunWorkspaceMaxBytes = 4'096;
inline constexpr std::size_t kRunSummaryMaxBytes = 12'000;

inline constexpr std::string_view kInvalidReceipt = "Invalid activity receipt.";
inline constexpr std::string_view kForeignRun = "This run belongs to a different project or application session.";
inline constexpr std::string_view kHistoryTooLarge =
    "Activity history exceeds the supported size. Export it before continuing.";
inline constexpr std::string_view kHistoryNeedsRecovery =
    "Activity history needs recovery; the original file was preserved.";
inline constexpr std::string_view kHistoryNotSaved = "Could not save the activity history.";
inline constexpr std::string_view kHistoryOutcomeKept =
    "Could not save the activity history. The run's outcome is kept and written at the next chance.";

struct LocalRun {
  std::string id;
  std::string title;
  std::string workspace;
  std::string status;
  std::string summary;
  std::uint64_t updated_at = 0;
  std::string session;

  static const record::Schema<LocalRun>& schema();
  static Result<LocalRun> from_json(const json& v);
  ordered_json to_json() const;
  bool operator==(const LocalRun&) const = default;
};

// Held from the load to the end of the write by a recording, and across the
// load by the activity view.
std::mutex& activity_history_lock();

// A version-4 UUID made once per process: it tells this process's receipts
// from those of earlier runs.
const std::string& app_session_id();


// <data>/io.quorlenix.buildloft/activity/runs.json; the activity folder is made.
Result<std::filesystem::path> activity_history_path();
// The receipts in file order; an absent file is an empty history. Call with
// the history lock held.
Result<std::vector<LocalRun>> load_activity_history();
// A history file's text read as the record reader reads it, its errors
// included. Common files take a faster reader.
Result<std::vector<LocalRun>> read_activity_history(std::string_view text);
// The faster reader alone: nothing when the text is not plainly a history
// (an array of objects with known keys of the right kinds).
std::optional<std::vector<LocalRun>> read_plain_activity_history(std::string_view text);
// The file's text for these receipts.
std::string activity_history_text(const std::vector<LocalRun>& runs);
// Validates, stamps and stores the receipt at the front of the history. A
// run's outcome (any status but "running") that cannot be written is kept
// pending, in runs.pending.json beside the history when that fits and in
// memory else, and written before anything else at the next chance.
Status record_local_run(LocalRun run);
// Marks the receipt `id` of `workspace`, left by an earlier session, as
// "interrupted" with this summary (cut to its limit), in its place, when it
// is still "running". A receipt that holds its outcome keeps it, and gets
// `finished_note` after its summary when that is not empty. Nothing when
// there is no such receipt.
Status mark_run_interrupted(std::string_view id, std::string_view workspace, std::string_view summary,
                            std::string_view finished_note = {});
// Writes the pending outcomes into the history, when there are any.
Status write_pending_runs();
// The history as the activity view shows it: the file with the pending outcomes
// over it. Call with the history lock held.
Result<std::vector<LocalRun>> load_activity_history_with_pending();

}  // namespace buildloft::ecosystem
