// Every stored file the program reads, with a FIFO in its place: each reader
// answers at once with its own text for an unreadable file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "app/test_services.hpp"
#include "assistant/store.hpp"
#include "core/folders.hpp"
#include "core/kv_store.hpp"
#include "ecosystem/run_history.hpp"
#include "fs_util/package_start.hpp"
#include "media_byok/storage.hpp"
#include "native_social/device_state.hpp"
#include "quorlenix_cli/credentials.hpp"
#include "support/files.hpp"
#include "support/memory_vault.hpp"
#include "support/scratch.hpp"
#include "support/test_app.hpp"
#include "support/user_folders.hpp"
#include "text_model/text_model.hpp"
#include "workspace/workspace.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

namespace {

const std::string kRefused = os_error_text(EINVAL);

std::string show(const Status& r) { return r ? "ok" : "error " + r.error(); }
template <class T>
std::string show(const Result<T>& r) {
  return r ? "ok" : "error " + r.error();
}

// Runs `read` on its own thread. A reader that blocks on the FIFO is freed by
// a writer opening and closing it, so the test fails instead of hanging.
std::string answered_promptly(const fs::path& fifo, const std::function<std::string()>& read) {
  auto answer = std::async(std::launch::async, read);
  if (answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return answer.get();
  for (;;) {
    if (UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); writer) break;
    if (answer.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  answer.wait();
  return "blocked on the FIFO";
}

// A user's folders below a scratch folder, the stores that read from them,
// and the readers of the files the program reads on demand.
class StoredFiles : public ::testing::Test {
 protected:
  struct Reader {
    const char* name;
    fs::path file;
    std::function<std::string()> read;
    std::string on_fifo;  // its answer for a FIFO in the file's place
  };

  const fs::path base = scratch_folder("stored_files");
  UserFolders folders{base};
  const fs::path config = base / "config/io.quorlenix.buildloft";
  const fs::path data = base / "data/io.quorlenix.buildloft";
  MemoryVault vault;
  assistant::ConversationStore conversations{assistant::StoreEnvironment{
      .vault = &vault.vault,
      .emit = [](std::string_view, const json&) {},
      .data_dir = [this]() -> std::optional<fs::path> { return data; },
      .wall_clock = [] { return std::chrono::system_clock::now(); }}};
  const std::string conversation = "0f8fad5b-d9cb-469f-a165-70867728950e";
  KeyValueStores stores{[this]() -> std::optional<fs::path> { return base / "stores"; }};
  const fs::path media = media_byok::media_settings_dir(config).value();

  // Each answers "ok" or "error <text>".
  std::vector<Reader> on_demand_readers() {
    return {
        {"runs.json", data / "activity/runs.json",
         [] {
           return show(ecosystem::record_local_run(
               {"0f8fad5b-d9cb-469f-a165-70867728950e", "Build", "/work/project", "running", "", 0, ""}));
         },
         "error " + kRefused},
        {"a conversation", data / "assistant" / (conversation + ".json"),
         [this] { return show(conversations.read_conversation(conversations.lock(), conversation)); },
         "error " + std::string(assistant::kCouldNotReadConversation)},
        {"media connections", media / "profiles.json", [this] { return show(media_byok::read_media_connections(media)); },
         "error " + std::string(media_byok::kCouldNotReadConnections)},
        {"device state", data / "social-automation/device-state.json",
         [] { return show(native_social::read_social_state()); }, "error " + kRefused},
        {"a page's store", base / "stores/prefs.json", [this] { return show(stores.load("prefs.json")); },
         "error The store prefs.json cannot be read: " + kRefused},
        {"config.yaml", base / "home/.quorlenix/config.yaml",
         [this] { return show(text_model::read_text_model_config((base / "home/.quorlenix/config.yaml").string())); },
         "error Could not read V4 config"},
        {"test services", base / "services.json", [this] { return show(app::load_test_services(base / "services.json")); },
         "error Could not read the test services file: " + kRefused},
    };
  }
};

}  // namespace

TEST_F(StoredFiles, AFifoInPlaceOfAnyStoredFileAnswersAtOnceWithItsReadersText) {
  TestApp t;
  workspace::WorkspaceStore workspaces;
  std::vector<Reader> readers = {
      {"settings.json", config / "settings.json",
       [&] {
         app::load_settings(t.app);
         return app::clone_settings(t.state).to_json() == app::default_settings().to_json() ? "defaults"
                                                                                             : "other settings";
       },
       "defaults"},
      {"workspaces.json", config / "workspaces.json",
       [&] {
         workspace::load_workspaces(workspaces);
         return workspaces.refused_at_load ? "refused at load" : "read";
       },
       "refused at load"},
      {"command-line tool credentials", base / "home/.quorlenix/auth.json",
       [] { return std::to_string(quorlenix_cli::read_cli_credential_files().size()) + " files"; }, "0 files"},
      {"package.json", base / "project/package.json",
       [&] {
         auto start = fs_util::package_start_command((base / "project").string());
         return start ? (*start ? **start : "no command") : "error " + start.error();
       },
       "no command"},
      {"user-dirs.dirs", base / "config/user-dirs.dirs",
       [] { return folders::downloads_dir().value_or("none").string(); }, "none"},
  };
  std::ranges::move(on_demand_readers(), std::back_inserter(readers));
  for (const auto& c : readers) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.file.parent_path());
    ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0) << c.file;
    EXPECT_EQ(answered_promptly(c.file, c.read), c.on_fifo);
    // The reader never replaced or removed what it could not read.
    struct stat st {};
    EXPECT_TRUE(::lstat(c.file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  }
}

// Every stored file the program reads on demand, cut in the middle: each
// reader answers with its text (nothing starts on quiet defaults) and none
// replaces the file. settings.json and workspaces.json are loaded at start
// and kept aside there (their own tests).
TEST_F(StoredFiles, ACutFileIsRefusedInWordsAndLeftAsItWas) {
  const std::string cut = R"({"a": [1, 2, {"b": "cut her)";
  for (const auto& c : on_demand_readers()) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.file.parent_path());
    write_bytes(c.file, cut);
    const std::string answer = c.read();
    EXPECT_TRUE(answer.starts_with("error ")) << answer;
    EXPECT_GT(answer.size(), std::string("error ").size());
    EXPECT_EQ(read_bytes(c.file), cut);
  }
}
