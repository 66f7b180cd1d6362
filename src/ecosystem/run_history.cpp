#include "ecosystem/run_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <simdjson.h>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/fd.hpp"
#include "core/folders.hpp"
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

std::optional<std::vector<LocalRun>> read_plain_activity_history(std::string_view text) {
  // The record reader refuses a byte-order mark that simdjson would skip.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // One parser kept: its buffers, sized for the largest history yet, are
  // reused instead of being faulted in anew on every recording.
  static std::mutex parser_lock;
  static simdjson::dom::parser parser;
  std::lock_guard lock(parser_lock);
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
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

Result<std::vector<LocalRun>> read_activity_history(std::string_view text) {
  if (auto runs = read_plain_activity_history(text)) return std::move(*runs);
  return record::from_text<std::vector<LocalRun>>(text);
}

Result<std::vector<LocalRun>> load_activity_history() {
  auto path = activity_history_path();
  if (!path) return fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::vector<LocalRun>{};
  if (static_cast<std::uintmax_t>(st.st_size) > kHistoryMaxBytes) return fail(std::string(kHistoryTooLarge));
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  auto text = read_all(fd.get());
  if (!text) return fail(text.error());
  // The file may have grown since it was measured.
  if (text->size() > kHistoryMaxBytes) return fail(std::string(kHistoryTooLarge));
  auto runs = read_activity_history(*text);
  if (!runs) return fail(std::string(kHistoryNeedsRecovery));
  return std::move(*runs);
}

namespace {

// A JSON string as the JSON library writes it (UTF-8 kept, control
// characters escaped).
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

}  // namespace

// The same text as the record's pretty form, written directly: the whole
// history is rewritten on every recording.
std::string activity_history_text(const std::vector<LocalRun>& runs) {
  if (runs.empty()) return "[]";
  std::string out;
  std::size_t size = 2;
  for (const auto& r : runs) size += 160 + r.id.size() + r.title.size() + r.workspace.size() + r.summary.size() * 2;
  out.reserve(size);
  out += "[\n";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const LocalRun& r = runs[i];
    out += "  {\n    \"id\": ";
    append_json_string(out, r.id);
    out += ",\n    \"title\": ";
    append_json_string(out, r.title);
    out += ",\n    \"workspace\": ";
    append_json_string(out, r.workspace);
    out += ",\n    \"status\": ";
    append_json_string(out, r.status);
    out += ",\n    \"summary\": ";
    append_json_string(out, r.summary);
    out += ",\n    \"updatedAt\": ";
    out += std::to_string(r.updated_at);
    out += ",\n    \"session\": ";
    append_json_string(out, r.session);
    out += i + 1 < runs.size() ? "\n  },\n" : "\n  }\n";
  }
  out += ']';
  return out;
}

Status record_local_run(LocalRun run) {
  if (!valid_receipt(run)) return fail(std::string(kInvalidReceipt));
  std::lock_guard lock(activity_history_lock());
  auto runs = load_activity_history();
  if (!runs) return fail(runs.error());
  auto same = [&](const LocalRun& r) { return r.id == run.id; };
  if (auto it = std::find_if(runs->begin(), runs->end(), same); it != runs->end()) {
    if (it->workspace != run.workspace || it->session != app_session_id()) return fail(std::string(kForeignRun));
  }
  run.updated_at = unix_millis_now();
  run.session = app_session_id();
  std::erase_if(*runs, same);
  runs->insert(runs->begin(), std::move(run));
  if (runs->size() > kHistoryLimit) runs->resize(kHistoryLimit);
  auto path = activity_history_path();
  if (!path) return fail(path.error());
  return write_file_atomically(path->string(), activity_history_text(*runs));
}

}  // namespace buildloft::ecosystem
