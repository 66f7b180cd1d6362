/*
 * Builds two JSON reports for the pages: recent activity, and what the machine has installed to
 * run agents. The activity report loads the run history under its lock, then asks the sources for
 * the rest, and rewrites stale "running" receipts in the answer alone. The readiness report probes
 * the command-line tool, agent folder and Python interpreter; what it cannot find becomes null,
 * while a failed social summary fails the whole report.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <sys/stat.h>

#include "core/search_path.hpp"
#include "core/utf8.hpp"
#include "ecosystem/ecosystem.hpp"
#include "quorlenix_cli/discovery.hpp"

namespace buildloft::ecosystem {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInterruptedSummary =
    "The previous application session ended. Inspect project files before starting another run.";

std::uint64_t now_millis() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Set and valid UTF-8 (an empty value counts).
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Text that is not UTF-8 counts as unset, since the value can end up in a JSON report.
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

bool executable_file(const std::string& path) {
  struct stat st {};
  // The regular-file test matters because folders usually carry the execute bit too; stat follows
  // links, so a link to a program passes.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ordered_json activity_view_runs(const std::vector<LocalRun>& runs) {
  ordered_json out = ordered_json::array();
  // Each receipt is copied, so the caller's runs keep their status and session.
  for (LocalRun run : runs) {
    // With current session B, a "running" receipt of session A shows as "interrupted", while one
    // of B stays "running". This comparison has to come before the session is cleared below.
    if (run.status == "running" && run.session != app_session_id()) {
      run.status = "interrupted";
      run.summary = kInterruptedSummary;
    }
    run.session.clear();
    out.push_back(run.to_json());
  }
  return out;
}

Result<ordered_json> ecosystem_activity(const ActivitySources& sources) {
  Result<std::vector<LocalRun>> runs;
  {
    // The lock ends with this block, so the sources called next can take their own locks without
    // nesting them inside this one.
    std::lock_guard lock(activity_history_lock());
    runs = load_activity_history_with_pending();
  }
  if (!runs) return fail(runs.error());
  auto media = sources.media_history();
  if (!media) return fail(media.error());
  auto social = sources.social_summary();
  if (!social) return fail(social.error());
  // Members in sorted order; the receipts keep their declared key order.
  ordered_json report = ordered_json::object();
  report["assistant"] = ordered_json(sources.assistant_history());
  report["media"] = std::move(*media);
  report["runs"] = activity_view_runs(*runs);
  report["social"] = ordered_json(*social);
  return report;
}

std::optional<std::string> find_interpreter(std::string_view name) {
  // A name such as "venv/bin/python" is tried at that one place, with no search of PATH if it is
  // missing there.
  if (name.find('/') != std::string_view::npos) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(name), ec);
    if (ec) return std::nullopt;
    return executable_file(p.string()) ? std::optional(p.string()) : std::nullopt;
  }
  if (auto found = find_on_search_path(name)) return found;
  // Debian installs no "python", only "python3".
  if (name == "python") return find_on_search_path("python3");
  return std::nullopt;
}

Result<json> ecosystem_readiness(const ActivitySources& sources, const AgentSettings& settings) {
  json report = json::object();
  auto cli = quorlenix_cli::discover_cli();
  report["cliPath"] = cli ? json(cli->path) : json(nullptr);
  report["cliVersion"] = cli ? json(cli->version) : json(nullptr);

  // An empty setting counts as unset and gives way to the environment variable.
  std::optional<std::string> v4 = non_empty(settings.v4_runtime_path) ? settings.v4_runtime_path
                                                                        : env_text("QUORLENIX_V4_AGENT_DIR");
  bool present = false;
  if (v4) {
    struct stat st {};
    const fs::path script = fs::path(*v4) / "main_agent.py";
    present = ::stat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  std::string interpreter = "python";
  if (non_empty(settings.v4_python_path))
    interpreter = *settings.v4_python_path;
  else if (auto env = env_text("QUORLENIX_V4_PYTHON"))
    interpreter = *env;
  // The order is setting, environment, then "python". A variable that is set but empty still
  // replaces the default, and the report then gives null for the interpreter.
  auto python = interpreter.empty() ? std::nullopt : find_interpreter(interpreter);

  auto social = sources.social_summary();
  if (!social) return fail(social.error());
  report["platform"] = "linux";
  report["python"] = python ? json(*python) : json(nullptr);
  report["social"] = std::move(*social);
  report["v4Path"] = v4 ? json(*v4) : json(nullptr);
  report["v4Present"] = present;
  report["checkedAt"] = now_millis();
  return report;
}

}  // namespace buildloft::ecosystem
