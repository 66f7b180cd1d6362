#include "fs_util/fs_util.hpp"

#include "command/table.hpp"

#include "fs_util/browse.hpp"
#include "fs_util/package_start.hpp"
#include "fs_util/workspace_files.hpp"

namespace buildloft::fs_util {

using command::Answer;
using command::Context;
namespace arg = command::arg;

void register_fs_util_commands(command::Table& t) {
  t.sync<>("home_directory", {}, [](Context&) -> Answer {
    auto home = home_directory();
    if (!home) return fail(home.error());
    return *home;
  });
  t.sync<arg::Text, arg::OptWhole>("list_directory", {"path", "limit"},
                                   [](Context&, std::string path, std::optional<std::uint64_t> limit) -> Answer {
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
    if (!*command) return nullptr;
    return **command;
  });
}

}  // namespace buildloft::fs_util
