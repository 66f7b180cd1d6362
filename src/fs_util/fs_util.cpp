#include "fs_util/fs_util.hpp"

#include "fs_util/browse.hpp"
#include "fs_util/package_start.hpp"
#include "fs_util/workspace_files.hpp"

namespace buildloft::fs_util {

using app::Answer;
using app::CommandContext;
namespace arg = app::arg;

void register_fs_util_commands(app::Dispatcher& d) {
  d.sync<>("home_directory", {}, [](CommandContext&) -> Answer {
    auto home = home_directory();
    if (!home) return fail(home.error());
    return *home;
  });
  d.sync<arg::Text, arg::OptWhole>("list_directory", {"path", "limit"},
                                   [](CommandContext&, std::string path, std::optional<std::uint64_t> limit) -> Answer {
                                     auto entries = list_directory(path, limit);
                                     if (!entries) return fail(entries.error());
                                     json out = json::array();
                                     for (const auto& e : *entries) out.push_back(e.to_json());
                                     return out;
                                   });
  d.sync<arg::Text>("path_exists", {"path"},
                    [](CommandContext&, std::string path) -> Answer { return path_exists(path); });
  d.sync<arg::Text>("is_valid_project_root", {"path"},
                    [](CommandContext&, std::string path) -> Answer { return is_valid_project_root(path); });
  d.sync<arg::Text, arg::Text>("read_workspace_file", {"workspaceRoot", "relativePath"},
                               [](CommandContext&, std::string root, std::string rel) -> Answer {
                                 auto text = read_workspace_file(root, rel);
                                 if (!text) return fail(text.error());
                                 return *text;
                               });
  d.sync<arg::Record<WriteWorkspaceFilePayload>>("write_workspace_file", {"payload"},
                                                 [](CommandContext&, WriteWorkspaceFilePayload payload) -> Answer {
                                                   auto r = write_workspace_file(payload);
                                                   if (!r) return fail(r.error());
                                                   return r->to_json();
                                                 });
  d.sync<arg::Text, arg::Text>("delete_workspace_file", {"workspaceRoot", "relativePath"},
                               [](CommandContext&, std::string root, std::string rel) -> Answer {
                                 auto removed = delete_workspace_file(root, rel);
                                 if (!removed) return fail(removed.error());
                                 return *removed;
                               });
  d.sync<arg::Text>("package_start_command", {"rootPath"}, [](CommandContext&, std::string root) -> Answer {
    auto command = package_start_command(root);
    if (!command) return fail(command.error());
    if (!*command) return nullptr;
    return **command;
  });
}

}  // namespace buildloft::fs_util
