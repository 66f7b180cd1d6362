// The application's configuration and data folders, and those below them,
// are made private to the user whichever save makes them first.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/diagnostics.hpp"
#include "app/settings.hpp"
#include "app/shell.hpp"
#include "support/user_app.hpp"
#include "workspace/workspace.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

namespace {

// A folder's rights, or "missing".
std::string mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  char text[8];
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a folder with
  // st_mode 040700 gives "0700".
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}


}  // namespace

// Each case builds its own UserApp, so the save under test is the one that has to make the
// folders. The parents are listed too, since making only the last folder private would leave those
// above it open.
TEST(PrivateFolders, TheFirstSaveMakesThemPrivate) {
  const struct {
    const char* what;
    std::function<Status(UserApp&)> save;
    std::vector<std::string> folders;  // below the user's folder
  } cases[] = {
      {"settings",
       [](UserApp& t) { return app::save_settings(t.app); },
       {"config", "config/io.quorlenix.buildloft"}},
      {"workspaces",
       [](UserApp& t) { return workspace::persist_workspaces(t.modules.workspaces); },
       {"config", "config/io.quorlenix.buildloft"}},
      {"a store",
       [](UserApp& t) -> Status {
         // The load answers with the id of the opened store, and the save needs that id as its
         // rid.
         auto id = t.through_page("plugin:store|load", {{"path", "private-folders.json"}});
         if (!id) return fail(id.error());
         if (auto r = t.through_page("plugin:store|save", {{"rid", *id}}); !r) return fail(r.error());
         return {};
       },
       {"data", "data/io.quorlenix.buildloft", "data/io.quorlenix.buildloft/stores"}},
      {"diagnostics without a downloads folder",
       [](UserApp& t) -> Status {
         auto r = app::export_diagnostics(t.app);
         if (!r) return fail(r.error());
         return {};
       },
       {"config", "config/io.quorlenix.buildloft"}},
  };
  // Under umask 022 a folder made with the usual 0777 would end as 0755, so 0700 has to come from
  // the code that makes it. The umask belongs to the whole process, hence it is put back after the
  // loop.
  const mode_t saved_umask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserApp t("private_folders");
    app::register_builtins(t.table, t.context);
    t.table.open();
    ASSERT_TRUE(c.save(t));
    for (const auto& folder : c.folders) EXPECT_EQ(mode_of(t.user_dir / folder), "0700") << folder;
  }
  ::umask(saved_umask);
}
