/*
 * Binds the folder, workspace file and code plan functions to named commands in a command table. A
 * handler receives its arguments already typed, calls the function behind it and, where that
 * returns a Result, passes a failure on before it reads the value. The code plan handlers share
 * one PlanTransactions, so an id handed out by code_plan_begin is found by the read, write,
 * rollback and commit that follow. The other handlers hold no state between calls.
 */
#include "fs_util/fs_util.hpp"

#include "command/table.hpp"

#include "fs_util/browse.hpp"
#include "fs_util/package_start.hpp"
#include "fs_util/plan_transaction.hpp"
#include "fs_util/workspace_files.hpp"

namespace buildloft::fs_util {

using command::Answer;
using command::Context;
namespace arg = command::arg;

namespace {

void register_plan_transactions(command::Table& t, FsUtilSetup setup) {
  // Looked up once, at registration. A failure does not stop the commands from being registered;
  // it is kept in the Result and reported by code_plan_begin.
  auto folder = plan_journal_folder();
  // Without a folder the object gets an empty path that goes unused: begin is refused below, so no
  // transaction opens and the other code plan commands answer that the id is unknown.
  auto plans = std::make_shared<PlanTransactions>(folder ? *folder : std::filesystem::path());
  // Recovery is handed to at_start instead of being run during registration. `mend` may be an
  // empty function; recover tests it before calling.
  t.at_start([folder, mend = std::move(setup.mend_plan_run)] {
    if (folder) PlanTransactions::recover(*folder, mend);
  });
  t.sync<arg::Text, arg::OptText, arg::OptText>(
      "code_plan_begin", {"workspaceRoot", "runId", "runWorkspace"},
      [plans, folder](Context&, std::string root, std::optional<std::string> run_id,
                      std::optional<std::string> run_workspace) -> Answer {
        if (!folder) return fail(folder.error());
        // A missing run id becomes "", which recovery reads as no run to mend. A missing run
        // workspace falls back to the root as the caller spelled it.
        auto id = plans->begin(root, run_id.value_or(""), run_workspace.value_or(root));
        if (!id) return fail(id.error());
        return ordered_json{{"transactionId", *id}};
      });
  t.sync<arg::Text, arg::Text>("code_plan_read", {"transactionId", "relativePath"},
                               [plans](Context&, std::string id, std::string rel) -> Answer {
                                 auto read = plans->read(id, rel);
                                 if (!read) return fail(read.error());
                                 ordered_json out = ordered_json::object();
                                 out["file"] = std::move(read->file);
                                 out["content"] = std::move(read->content);
                                 out["sha256"] = std::move(read->sha256);
                                 return out;
                               });
  t.sync<arg::Text, arg::Text, arg::Text, arg::OptText, arg::OptText>(
      "code_plan_write", {"transactionId", "relativePath", "content", "mergeMode", "baseSha256"},
      [plans](Context&, std::string id, std::string rel, std::string content, std::optional<std::string> mode,
              std::optional<std::string> base_sha256) -> Answer {
        // The root field stays empty because the transaction already holds its root; write takes
        // only the path, content and merge mode from this payload.
        auto r = plans->write(id, {"", std::move(rel), std::move(content), std::move(mode)}, base_sha256);
        if (!r) return fail(r.error());
        return std::move(*r);
      });
  t.sync<arg::Text>("code_plan_rollback", {"transactionId"}, [plans](Context&, std::string id) -> Answer {
    // Only an unknown id makes this an error. Files that could not be restored are listed under
    // "failed" in an otherwise successful answer, so a caller has to look there.
    auto r = plans->roll_back(id);
    if (!r) return fail(r.error());
    return r->to_json();
  });
  t.sync<arg::Text>("code_plan_commit", {"transactionId"}, [plans](Context&, std::string id) -> Answer {
    // An error for a known id means the transaction is still open and can be committed again or
    // rolled back. A journal folder that merely could not be removed is reported as "journalError"
    // in a successful answer.
    auto r = plans->commit(id);
    if (!r) return fail(r.error());
    return r->to_json();
  });
}

}  // namespace

void register_fs_util_commands(command::Table& t, FsUtilSetup setup) {
  register_plan_transactions(t, std::move(setup));
  t.sync<>("home_directory", {}, [](Context&) -> Answer {
    auto home = home_directory();
    if (!home) return fail(home.error());
    return *home;
  });
  t.sync<arg::Text, arg::OptWhole>("list_directory", {"path", "limit"},
                                   [](Context&, std::string path, std::optional<std::uint64_t> limit) -> Answer {
                                     // An absent limit is passed on as none, and list_directory
                                     // then applies its default. The array keeps the order of the
                                     // listing.
                                     auto entries = list_directory(path, limit);
                                     if (!entries) return fail(entries.error());
                                     ordered_json out = ordered_json::array();
                                     for (const auto& e : *entries) out.push_back(e.to_json());
                                     return out;
                                   });
  t.sync<arg::Text>("path_exists", {"path"},
                    [](Context&, std::string path) -> Answer { return path_exists(path); });
  t.sync<arg::Text>("is_valid_project_root", {"path"},
                    [](Context&, std::string path) -> Answer { return is_valid_project_root(path); });
  t.sync<arg::Text, arg::Text>("read_workspace_file", {"workspaceRoot", "relativePath"},
                               [](Context&, std::string root, std::string rel) -> Answer {
                                 auto text = read_workspace_file(root, rel);
                                 if (!text) return fail(text.error());
                                 return *text;
                               });
  t.sync<arg::Record<WriteWorkspaceFilePayload>>("write_workspace_file", {"payload"},
                                                 [](Context&, WriteWorkspaceFilePayload payload) -> Answer {
                                                   auto r = write_workspace_file(payload);
                                                   if (!r) return fail(r.error());
                                                   return r->to_json();
                                                 });
  t.sync<arg::Text, arg::Text>("delete_workspace_file", {"workspaceRoot", "relativePath"},
                               [](Context&, std::string root, std::string rel) -> Answer {
                                 auto removed = delete_workspace_file(root, rel);
                                 if (!removed) return fail(removed.error());
                                 return *removed;
                               });
  t.sync<arg::Text>("package_start_command", {"rootPath"}, [](Context&, std::string root) -> Answer {
    auto command = package_start_command(root);
    if (!command) return fail(command.error());
    // Two layers are told apart: a failed Result is a package.json that does not parse, while an
    // empty optional means there is no start command and is answered as null.
    if (!*command) return nullptr;
    return **command;
  });
}

}  // namespace buildloft::fs_util
