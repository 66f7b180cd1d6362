#include "ecosystem/run_history.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <simdjson.h>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/fd.hpp"
#include "core/stored_file.hpp"
#include "core/folders.hpp"
#include "core/runtime_root.hpp"
#include "core/uuid.hpp"

namespace buildloft::ecosystem {

namespace fs = std::filesystem;

const record::Schema<LocalRun>& LocalRun::schema() {
  using R = LocalRun;
  static const record::Schema<R> s{"LocalRun",
                                   {
                                       record::field("id", &R::id, record::refuse, record::refuse),
                                       record::field("title", &R::title, record::refuse, record::refuse),
                                       record::field("workspace", &R::workspace, record::refuse, record::refuse),
                                       record::field("status", &R::status, record::refuse, record::refuse),
                                       record::field("summary", &R::summary, record::refuse, record::refuse),
                                       record::field("updatedAt", &R::updated_at, record::or_value(std::uint64_t{0}),
                                                     record::or_value(std::uint64_t{0})),
                                       record::field("session", &R::session, record::or_value(std::string()),
                                                     record::or_value(std::string())),
                                   },
                                   true};
  return s;
}

Result<LocalRun> LocalRun::from_json(const json& v) { return record::from_json<LocalRun>(v); }
ordered_json LocalRun::to_json() const { return record::to_json(*this); }

std::mutex& activity_history_lock() {
  static std::mutex lock;
  return lock;
}

const std::string& app_session_id() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] { id = random_uuid_hyphenated(); });
  return id;
}

namespace {

bool valid_receipt(const LocalRun& run) {
  static constexpr std::string_view kStatuses[] = {"running", "complete", "failed", "interrupted"};
  return parses_as_uuid(run.id) && run.title.size() <= kRunTitleMaxBytes &&
         run.workspace.size() <= kRunWorkspaceMaxBytes && run.summary.size() <= kRunSummaryMaxBytes &&
         std::find(std::begin(kStatuses), std::end(kStatuses), run.status) != std::end(kStatuses);
}

}  // namespace

Result<fs::path> activity_history_path() {
  auto data = folders::app_data_dir();
  if (!data) return fail("unknown path");
  const fs::path folder = *data / "activity";
  if (auto r = make_private_folders(folder); !r) return fail(r.error());
  return folder / "runs.json";
}

namespace {

// The record's fields in schema order.
enum Field : unsigned { kId, kTitle, kWorkspace, kStatus, kSummary, kUpdatedAt, kSession, kFields };
constexpr std::string_view kFieldKeys[kFields] = {"id",      "title",     "workspace", "status",
                                                  "summary", "updatedAt", "session"};
constexpr unsigned kRequired = (1u << kId) | (1u << kTitle) | (1u << kWorkspace) | (1u << kStatus) | (1u << kSummary);

std::string* text_member(LocalRun& run, unsigned field) {
  switch (field) {
    case kId: return &run.id;
    case kTitle: return &run.title;
    case kWorkspace: return &run.workspace;
    case kStatus: return &run.status;
    case kSummary: return &run.summary;
    case kSession: return &run.session;
    default: return nullptr;
  }
}

}  // namespace

namespace {

// `text` is followed by at least `padding` readable bytes of its buffer;
// with enough of them the parser reads it in place instead of copying it.
std::optional<std::vector<LocalRun>> read_plain(std::string_view text, std::size_t padding) {
  // The record reader refuses a byte-order mark that simdjson would skip.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // A NUL byte is refused by the record reader, which words the error.
  if (json_holds_nul(text)) return std::nullopt;
  // One parser kept: its buffers, sized for the largest history yet, are
  // reused instead of being faulted in anew on every recording.
  static std::mutex parser_lock;
  static simdjson::dom::parser parser;
  std::lock_guard lock(parser_lock);
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), padding < simdjson::SIMDJSON_PADDING).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  simdjson::dom::array items;
  if (root.get_array().get(items) != simdjson::SUCCESS) return std::nullopt;
  std::vector<LocalRun> runs;
  runs.reserve(items.size());
  for (simdjson::dom::element item : items) {
    simdjson::dom::object object;
    if (item.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    LocalRun run;
    unsigned seen = 0;
    for (simdjson::dom::key_value_pair member : object) {
      unsigned field = 0;
      while (field < kFields && kFieldKeys[field] != member.key) ++field;
      if (field == kFields || (seen & (1u << field)) != 0) return std::nullopt;
      seen |= 1u << field;
      if (field == kUpdatedAt) {
        if (member.value.get_uint64().get(run.updated_at) != simdjson::SUCCESS) return std::nullopt;
        continue;
      }
      std::string_view value;
      if (member.value.get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
      // A \u escape may name a lone surrogate: left to the record reader.
      if (!simdjson::validate_utf8(value.data(), value.size())) return std::nullopt;
      text_member(run, field)->assign(value);
    }
    // A missing text field is an error the record reader words.
    if ((seen & kRequired) != kRequired) return std::nullopt;
    runs.push_back(std::move(run));
  }
  return runs;
}

Result<std::vector<LocalRun>> read_history(std::string_view text, std::size_t padding) {
  if (auto runs = read_plain(text, padding)) return std::move(*runs);
  return record::from_text<std::vector<LocalRun>>(text);
}

// The whole file, followed by the parser's padding (zeros, not counted in
// the text's size). Reading stops one byte past the limit: a larger file is
// refused whatever its size.
Result<std::size_t> read_history_file(int fd, std::size_t expected, std::string& out) {
  const std::size_t pad = simdjson::SIMDJSON_PADDING;
  std::size_t got = 0;
  std::optional<std::string> error;
  std::size_t capacity = std::min<std::size_t>(expected, kHistoryMaxBytes) + 1;
  for (;;) {
    out.resize_and_overwrite(capacity + pad, [&](char* p, std::size_t) {
      while (got < capacity) {
        const ssize_t n = ::read(fd, p + got, capacity - got);
        if (n < 0) {
          if (errno == EINTR) continue;
          error = last_os_error();
          break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      std::memset(p + got, 0, pad);
      return got + pad;
    });
    if (error) return fail(std::move(*error));
    // Grown since it was measured: read on, up to one byte past the limit.
    if (got < capacity || capacity > kHistoryMaxBytes) return got;
    capacity = std::min<std::size_t>(capacity * 2, kHistoryMaxBytes + 1);
  }
}

}  // namespace

std::optional<std::vector<LocalRun>> read_plain_activity_history(std::string_view text) { return read_plain(text, 0); }

Result<std::vector<LocalRun>> read_activity_history(std::string_view text) { return read_history(text, 0); }

Result<std::vector<LocalRun>> load_activity_history() {
  auto path = activity_history_path();
  if (!path) return fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::vector<LocalRun>{};
  if (static_cast<std::uintmax_t>(st.st_size) > kHistoryMaxBytes) return fail(std::string(kHistoryTooLarge));
  auto file = open_stored_file(*path);
  if (!file) return fail(os_error_text(file.error()));
  std::string buffer;
  auto size = read_history_file(file->fd.get(), static_cast<std::size_t>(file->info.st_size), buffer);
  if (!size) return fail(size.error());
  // The file may have grown since it was measured.
  if (*size > kHistoryMaxBytes) return fail(std::string(kHistoryTooLarge));
  auto runs = read_history(std::string_view(buffer.data(), *size), buffer.size() - *size);
  if (!runs) return fail(std::string(kHistoryNeedsRecovery));
  return std::move(*runs);
}

namespace {

// True when one of the eight bytes of `w` needs an escape: below 0x20, '"'
// or '\\' (word-at-a-time byte tests).
inline bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return (((w - ones * 0x20) & ~w) | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'))) & highs;
}

char* put_escaped(char* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c >= 0x20 && c != '"' && c != '\\') {
    *out++ = static_cast<char>(c);
    return out;
  }
  *out++ = '\\';
  switch (c) {
    case '"': *out++ = '"'; break;
    case '\\': *out++ = '\\'; break;
    case '\b': *out++ = 'b'; break;
    case '\f': *out++ = 'f'; break;
    case '\n': *out++ = 'n'; break;
    case '\r': *out++ = 'r'; break;
    case '\t': *out++ = 't'; break;
    default:
      out = std::copy_n("u00", 3, out);
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 15];
  }
  return out;
}

// Appends `s` as the JSON library writes a string (UTF-8 kept, '"', '\\'
// and control characters escaped) at `out`, which has room for it.
char* put_json_string(char* out, std::string_view s) {
  *out++ = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    // Plain runs are copied eight bytes at a time, the word holding an
    // escape byte by byte.
    std::uint64_t w;
    if (end - p >= 8 && (std::memcpy(&w, p, 8), !needs_escape(w))) {
      out = std::copy_n(p, 8, out);
      p += 8;
      continue;
    }
    for (const char* stop = p + std::min<std::ptrdiff_t>(end - p, 8); p != stop; ++p)
      out = put_escaped(out, static_cast<unsigned char>(*p));
  }
  *out++ = '"';
  return out;
}

// The room put_json_string needs at most.
std::size_t json_string_bound(std::string_view s) { return 2 + s.size() * 6; }

char* put(char* out, std::string_view s) { return std::copy(s.begin(), s.end(), out); }

}  // namespace

// The same text as the record's pretty form, written directly: the whole
// history is rewritten on every recording.
std::string activity_history_text(const std::vector<LocalRun>& runs) {
  if (runs.empty()) return "[]";
  static constexpr std::string_view kOpen = "  {\n    \"id\": ", kTitle = ",\n    \"title\": ",
                                    kWorkspace = ",\n    \"workspace\": ", kStatus = ",\n    \"status\": ",
                                    kSummary = ",\n    \"summary\": ", kUpdatedAt = ",\n    \"updatedAt\": ",
                                    kSession = ",\n    \"session\": ", kNext = "\n  },\n", kLast = "\n  }\n";
  std::size_t bound = 3;
  for (const auto& r : runs)
    bound += kOpen.size() + kTitle.size() + kWorkspace.size() + kStatus.size() + kSummary.size() +
             kUpdatedAt.size() + kSession.size() + kNext.size() + 20 + json_string_bound(r.id) +
             json_string_bound(r.title) + json_string_bound(r.workspace) + json_string_bound(r.status) +
             json_string_bound(r.summary) + json_string_bound(r.session);
  std::string out;
  // Pages past the written end are never touched.
  out.resize_and_overwrite(bound, [&](char* const begin, std::size_t) {
    char* o = put(begin, "[\n");
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const LocalRun& r = runs[i];
      o = put_json_string(put(o, kOpen), r.id);
      o = put_json_string(put(o, kTitle), r.title);
      o = put_json_string(put(o, kWorkspace), r.workspace);
      o = put_json_string(put(o, kStatus), r.status);
      o = put_json_string(put(o, kSummary), r.summary);
      o = put(o, kUpdatedAt);
      o = std::to_chars(o, o + 20, r.updated_at).ptr;
      o = put_json_string(put(o, kSession), r.session);
      o = put(o, i + 1 < runs.size() ? kNext : kLast);
    }
    *o++ = ']';
    return static_cast<std::size_t>(o - begin);
  });
  return out;
}

namespace {

// Outcomes not yet in the history, oldest first; under the history lock.
std::vector<LocalRun>& pending_runs() {
  static std::vector<LocalRun> runs;
  return runs;
}

Result<fs::path> pending_path() {
  auto path = activity_history_path();
  if (!path) return fail(path.error());
  return path->parent_path() / "runs.pending.json";
}

// The pending outcomes of this process and those a file keeps from an
// earlier one, oldest first. A damaged pending file counts as empty.
std::vector<LocalRun> all_pending() {
  std::vector<LocalRun> out;
  if (auto path = pending_path()) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) <= kHistoryMaxBytes) {
      if (auto text = read_stored_file(*path, LastLink::Refuse, kHistoryMaxBytes))
        if (auto runs = read_activity_history(*text)) out = std::move(*runs);
    }
  }
  for (const auto& run : pending_runs()) {
    std::erase_if(out, [&](const LocalRun& r) { return r.id == run.id; });
    out.push_back(run);
  }
  return out;
}

// Each pending outcome in its place at the front, as its recording would have put it.
void apply_pending(std::vector<LocalRun>& runs, const std::vector<LocalRun>& pending) {
  for (const auto& run : pending) {
    std::erase_if(runs, [&](const LocalRun& r) { return r.id == run.id; });
    runs.insert(runs.begin(), run);
  }
  if (runs.size() > kHistoryLimit) runs.resize(kHistoryLimit);
}

// Writes the history; once it is written, nothing is pending any more.
Status write_history(const std::vector<LocalRun>& runs, bool had_pending) {
  auto path = activity_history_path();
  if (!path) return fail(path.error());
  if (!write_file_atomically(path->string(), activity_history_text(runs))) return fail(std::string(kHistoryNotSaved));
  if (had_pending) {
    pending_runs().clear();
    if (auto pending = pending_path()) ::unlink(pending->c_str());
  }
  return {};
}

// Keeps an outcome that could not be written: on disk when it fits, in
// memory for this process in any case.
void keep_pending(const LocalRun& run) {
  auto& kept = pending_runs();
  std::erase_if(kept, [&](const LocalRun& r) { return r.id == run.id; });
  kept.push_back(run);
  if (auto path = pending_path()) {
    if (write_file_atomically(path->string(), activity_history_text(all_pending()))) return;
  }
  append_log_line("activity history: the outcome of run " + run.id + " is kept in memory only");
}

}  // namespace

Result<std::vector<LocalRun>> load_activity_history_with_pending() {
  auto runs = load_activity_history();
  if (!runs) return runs;
  if (auto pending = all_pending(); !pending.empty()) apply_pending(*runs, pending);
  return runs;
}

Status record_local_run(LocalRun run) {
  if (!valid_receipt(run)) return fail(std::string(kInvalidReceipt));
  std::lock_guard lock(activity_history_lock());
  auto runs = load_activity_history();
  if (!runs) return fail(runs.error());
  const auto pending = all_pending();
  apply_pending(*runs, pending);
  auto same = [&](const LocalRun& r) { return r.id == run.id; };
  if (auto it = std::find_if(runs->begin(), runs->end(), same); it != runs->end()) {
    if (it->workspace != run.workspace || it->session != app_session_id()) return fail(std::string(kForeignRun));
  }
  run.updated_at = unix_millis_now();
  run.session = app_session_id();
  std::erase_if(*runs, same);
  runs->insert(runs->begin(), run);
  if (runs->size() > kHistoryLimit) runs->resize(kHistoryLimit);
  Status written = write_history(*runs, !pending.empty());
  if (written || run.status == "running") return written;
  keep_pending(run);
  return fail(std::string(kHistoryOutcomeKept));
}

Status write_pending_runs() {
  std::lock_guard lock(activity_history_lock());
  const auto pending = all_pending();
  if (pending.empty()) return {};
  auto runs = load_activity_history();
  if (!runs) return fail(runs.error());
  apply_pending(*runs, pending);
  return write_history(*runs, true);
}

Status mark_run_interrupted(std::string_view id, std::string_view workspace, std::string_view summary,
                            std::string_view finished_note) {
  std::lock_guard lock(activity_history_lock());
  auto runs = load_activity_history();
  if (!runs) return fail(runs.error());
  const auto pending = all_pending();
  apply_pending(*runs, pending);
  auto it = std::find_if(runs->begin(), runs->end(),
                         [&](const LocalRun& r) { return r.id == id && r.workspace == workspace; });
  if (it == runs->end()) return pending.empty() ? Status{} : write_history(*runs, true);
  // Cut at a character's start.
  const auto cut = [](std::string_view text, std::size_t limit) {
    std::size_t at = std::min(text.size(), limit);
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return std::string(text.substr(0, at));
  };
  if (it->status == "running") {
    it->status = "interrupted";
    it->summary = cut(summary, kRunSummaryMaxBytes);
  } else if (!finished_note.empty()) {
    // The outcome stays; the note goes after it, the summary cut to leave it room.
    const std::string note = cut(finished_note, kRunSummaryMaxBytes - 2);
    it->summary = it->summary.empty() ? note : cut(it->summary, kRunSummaryMaxBytes - note.size() - 2) + "\n\n" + note;
  } else {
    return pending.empty() ? Status{} : write_history(*runs, true);
  }
  it->updated_at = unix_millis_now();
  return write_history(*runs, !pending.empty());
}

}  // namespace buildloft::ecosystem
