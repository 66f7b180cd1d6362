#include "ecosystem/run_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/atomic_file.hpp"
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

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool valid_receipt(const LocalRun& run) {
  static constexpr std::string_view kStatuses[] = {"running", "complete", "failed", "interrupted"};
  return is_uuid_text(run.id) && run.title.size() <= kRunTitleMaxBytes &&
         run.workspace.size() <= kRunWorkspaceMaxBytes && run.summary.size() <= kRunSummaryMaxBytes &&
         std::find(std::begin(kStatuses), std::end(kStatuses), run.status) != std::end(kStatuses);
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.starts_with(kUrn)) return is_hyphenated_uuid(text.substr(kUrn.size()));
  return is_hyphenated_uuid(text);
}

Result<fs::path> activity_history_path() {
  auto data = folders::app_data_dir();
  if (!data) return fail("unknown path");
  const fs::path folder = *data / "activity";
  if (auto r = make_private_folders(folder); !r) return fail(r.error());
  return folder / "runs.json";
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
  auto runs = record::from_text<std::vector<LocalRun>>(*text);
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
  run.updated_at = now_millis();
  run.session = app_session_id();
  std::erase_if(*runs, same);
  runs->insert(runs->begin(), std::move(run));
  if (runs->size() > kHistoryLimit) runs->resize(kHistoryLimit);
  auto path = activity_history_path();
  if (!path) return fail(path.error());
  return write_file_atomically(path->string(), activity_history_text(*runs));
}

}  // namespace buildloft::ecosystem
