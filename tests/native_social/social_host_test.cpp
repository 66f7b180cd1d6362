/*
 * Runs the social console's commands through a real command table, with a fake shell, an in-memory
 * vault and a recording browser in place of the outside world. Console wires these together and
 * hands its recorder to the code under test through the setup's browser factory. Each test sends
 * calls with a chosen window label, page address and arguments, then checks the answer as text
 * along with what the recorder, shell or disk shows. Answers arrive synchronously, so the recorded
 * state can be read right after a call. Every test builds its own Console, so a lock poisoned in
 * one cannot spoil another.
 */
#include "native_social/native_social.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "command/table.hpp"
#include "native_social/device_state.hpp"
#include "native_social/services.hpp"
#include "native_social/social_support.hpp"
#include "support/fake_shell.hpp"
#include "support/memory_vault.hpp"

using namespace buildloft;
using namespace buildloft::native_social;

namespace {

constexpr const char* kConsolePage = "buildloft://localhost/social/index.html";

// Records which browser action ran with which tab id.
struct RecordingBrowser final : PublicationBrowser {
  // Guards the append in note. The tests read and clear calls without it, which is sound only
  // while no action is still running, so look at calls after the answer has come back.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> calls;
  bool throw_in_cdp = false;
  bool shut_down = false;

  Result<json> note(std::string action, std::uint64_t tab) {
    std::lock_guard lock(mutex);
    calls.emplace_back(std::move(action), tab);
    return json{{"recorded", true}};
  }
  // Actions that take no tab are recorded with 0, the same number an unusable tab id produces, so
  // a 0 in calls has to be read together with the action name.
  Result<json> tabs_create(const json&) override { return note("tabs_create", 0); }
  Result<json> tabs_get(std::uint64_t t, const json&) override { return note("tabs_get", t); }
  Result<json> tabs_list(const json&) override { return note("tabs_list", 0); }
  Result<json> tabs_update(std::uint64_t t, const json&) override { return note("tabs_update", t); }
  Result<json> tabs_remove(std::uint64_t t, const json&) override { return note("tabs_remove", t); }
  Result<json> window_get(std::uint64_t t, const json&) override { return note("window_get", t); }
  Result<json> window_update(std::uint64_t t, const json&) override { return note("window_update", t); }
  Result<json> debugger_attach(std::uint64_t t, const json&) override { return note("debugger_attach", t); }
  Result<json> cdp(std::uint64_t t, const json&) override {
    // Throws before note, so a failed cdp leaves no entry in calls.
    if (throw_in_cdp) throw std::runtime_error("protocol reader fell over");
    return note("cdp", t);
  }
  Result<json> events(const json&) override { return note("events", 0); }
  void shutdown() override { shut_down = true; }
};

// A vault whose store throws, for a fault inside the state lock.
struct ThrowingBackend final : buildloft::testing::MemoryBackend {
  bool throw_on_store = false;
  Status store(std::string_view entry, std::string_view secret) override {
    // Throws before the base class is reached, so the memory backend keeps nothing from the failed
    // store.
    if (throw_on_store) throw std::runtime_error("vault crashed");
    return MemoryBackend::store(entry, secret);
  }
};

// Member order matters: vault holds secrets, host holds shell and vault, and table holds host, so
// each must be declared after what it is built from. Destruction runs the other way, releasing
// social first.
struct Console {
  buildloft::testing::SocialFolders folders;
  buildloft::testing::FakeShell shell;
  ThrowingBackend secrets;
  SecretVault vault{secrets};
  command::Host host{shell, vault};
  command::Table table{host};
  // Borrowed pointer, set when the factory runs. Tests dereference it straight after construction,
  // so registration itself has to call the factory.
  RecordingBrowser* browser = nullptr;
  std::shared_ptr<NativeSocial> social;

  // The default binary is a file that exists and can be run, which is enough for the host to
  // report itself as supported. The factory supplies the recorder in place of a real browser.
  explicit Console(std::filesystem::path binary = "/bin/sh") {
    SocialSetup setup{.version = "2.2.2"};
    setup.browser.binary = std::move(binary);
    // Captures this to fill in browser, so a Console must stay at the address where it was built.
    // The raw pointer is taken before ownership leaves with the return.
    setup.make_browser = [this](BrowserConfig, BrowserNeeds) {
      auto b = std::make_unique<RecordingBrowser>();
      browser = b.get();
      return b;
    };
    social = register_native_social(table, std::move(setup));
  }

  // The default label and address are the pair that social_host accepts; tests override them to
  // play another window.
  command::Answer call(const std::string& command, json args, std::string label = "social-console",
                       std::string url = kConsolePage) {
    platform::Call c;
    c.command = command;
    c.args = std::move(args);
    c.caller = {std::move(label), std::move(url)};
    return table.run_now(c);
  }
  command::Answer host_call(const std::string& action, json data = json::object()) {
    return call("social_host", json{{"action", action}, {"data", std::move(data)}});
  }
};

// Flattens an answer to one string so that value and error compare alike. A success without a
// value reads "ok null", and object keys appear in sorted order, as the expected texts do.
std::string show(const command::Answer& a) { return a ? "ok " + a->dump() : "error " + a.error(); }

}  // namespace

TEST(SocialHost, CallerAndActionChecks) {
  Console c;
  const std::string refused = "error Only the packaged social console can use the local publisher.";
  struct Case {
    std::string label, url;
    json args;
    std::string answer;
  } cases[] = {
      {"main", "buildloft://localhost/index.html", {{"action", "info"}, {"data", {}}}, refused},
      {"social-console", "https://evil.example/social/index.html", {{"action", "info"}, {"data", {}}}, refused},
      {"social-console", "http://localhost:5173/social/index.html", {{"action", "info"}, {"data", {}}}, refused},
      {"social-console", "buildloft://elsewhere/social/index.html", {{"action", "info"}, {"data", {}}}, refused},
      {"social-tab-5", "buildloft://localhost/social/index.html", {{"action", "info"}, {"data", {}}}, refused},
      {"social-console", kConsolePage, {{"action", "Info"}, {"data", {}}},
       "error Unsupported local publisher operation."},
      {"social-console", kConsolePage, {{"action", "window_close"}, {"data", {}}},
       "error Unsupported local publisher operation."},
      {"social-console", kConsolePage, {{"action", "info"}},
       "error " + command::invalid_args_text("data", "social_host", "command social_host missing required key data")},
      {"main", "buildloft://localhost/index.html", {{"data", {}}},
       "error " +
           command::invalid_args_text("action", "social_host", "command social_host missing required key action")},
      {"social-console", kConsolePage, {{"action", 5}, {"data", {}}},
       "error " + command::invalid_args_text("action", "social_host", "invalid type: integer `5`, expected a string")},
  };
  // The expected answers also fix the order of checks: a call from "main" without an action gets
  // the argument error, not the refusal, so arguments are read before the caller is judged. Label
  // and address must both match, and "Info" fails because action names are case-sensitive.
  for (const Case& k : cases) EXPECT_EQ(show(c.call("social_host", k.args, k.label, k.url)), k.answer) << k.args.dump();
  EXPECT_TRUE(c.browser->calls.empty());

  // `info`, whatever its data holds; extra argument keys are ignored.
  const std::string info =
      R"(ok {"adapterVersion":"0.2.25","platform":"linux","product":"Quorlenix Buildloft","supported":true,"version":"2.2.2"})";
  // The data key must be present, but null is accepted as its value.
  EXPECT_EQ(show(c.call("social_host", {{"action", "info"}, {"data", nullptr}, {"extra", 1}})), info);
  EXPECT_EQ(show(c.host_call("info", json::array({1, 2}))), info);
}

TEST(SocialHost, TabIdsThatAreNoWholeNumberNameNoTab) {
  Console c;
  struct Case {
    std::string data;
    std::uint64_t tab;
  } cases[] = {
      {R"({"tabId": -1})", 0},       {R"({"tabId": 1.5})", 0},
      {R"({"tabId": "5"})", 0},      {R"({"tabId": 1e3})", 0},
      {R"({"tabId": 18446744073709551616})", 0},
      {R"({"tabId": null})", 0},     {R"({})", 0},
      {R"([5])", 0},                 {R"({"tabId": 5})", 5},
      {R"({"tabId": 18446744073709551615})", 18446744073709551615u},
  };
  // The largest 64-bit value, 18446744073709551615, passes through intact; one more no longer fits
  // an integer and becomes 0. 1e3 also gives 0, because JSON parsing yields a floating-point
  // number although its value is whole.
  for (const Case& k : cases) {
    // One Console serves all rows, so old entries must go or the count of seven below would fail
    // from the second row on.
    c.browser->calls.clear();
    for (const char* action : {"tabs_get", "tabs_update", "tabs_remove", "window_get", "window_update", "debugger_attach", "cdp"})
      ASSERT_TRUE(c.host_call(action, json::parse(k.data))) << action;
    ASSERT_EQ(c.browser->calls.size(), 7u);
    for (const auto& [action, tab] : c.browser->calls) EXPECT_EQ(tab, k.tab) << action << " " << k.data;
  }
}

TEST(SocialHost, WithoutTheBrowserBinaryNoTabIsCreated) {
  Console c("/nonexistent/chromium");
  EXPECT_EQ(show(c.host_call("tabs_create", {{"url", "https://www.instagram.com/"}})), "error " + std::string(kNeedsChromium));
  EXPECT_TRUE(c.browser->calls.empty());
  EXPECT_EQ(c.host_call("info")->at("supported"), false);
  // A file that is there but cannot be run counts as missing as well.
  const auto plain = c.folders.base / "chromium";
  // Built before the file exists. The answers below change without a new Console, so the binary is
  // checked at the time of the call, not once at registration.
  Console d(plain);
  buildloft::testing::put_file(plain, "#!/bin/sh\n");
  EXPECT_EQ(d.host_call("info")->at("supported"), false);
  std::filesystem::permissions(plain, std::filesystem::perms(0755));
  EXPECT_EQ(d.host_call("info")->at("supported"), true);
  EXPECT_TRUE(d.host_call("tabs_create", {{"url", "https://www.instagram.com/"}}));
}

TEST(SocialHost, FaultsInsideActions) {
  Console c;
  // A throwing action answers the pool's text; the next call works.
  c.browser->throw_in_cdp = true;
  // The exception becomes an error answer carrying its text and does not escape from the call.
  EXPECT_EQ(show(c.host_call("cdp", {{"tabId", 1}})),
            "error Local publisher task panicked: protocol reader fell over");
  c.browser->throw_in_cdp = false;
  EXPECT_TRUE(c.host_call("cdp", {{"tabId", 1}}));

  // A fault while the state lock is held poisons it for every later action.
  c.secrets.throw_on_store = true;
  EXPECT_EQ(show(c.host_call("storage_set", {{"pairing", {{"device_id", "d"}, {"token", "t"}}}})),
            "error Local publisher task panicked: vault crashed");
  // Switched off first, so the errors that follow can only stem from the earlier fault and not
  // from a new throw.
  c.secrets.throw_on_store = false;
  const std::string poisoned = "error poisoned lock: another task failed inside";
  EXPECT_EQ(show(c.host_call("storage_get")), poisoned);
  EXPECT_EQ(show(c.host_call("storage_set", {{"scheduleEnabled", true}})), poisoned);
  EXPECT_EQ(show(c.host_call("storage_remove", json::array())), poisoned);
  EXPECT_EQ(show(c.host_call("http", {{"url", std::string(services::kDeviceApiPrefix) + "jobs"}})), poisoned);
  // Other locks are not affected.
  EXPECT_EQ(show(c.host_call("download_search", {{"id", 1}})), "ok []");
  // The failed storage_set threw before the state was written, and the refused calls after it
  // wrote nothing either.
  EXPECT_FALSE(std::filesystem::exists(c.folders.state_file()));
}

TEST(SocialHost, StorageAndUploadsThroughTheCommand) {
  Console c;
  EXPECT_EQ(show(c.host_call("storage_set", {{"scheduleEnabled", true}})), "ok null");
  EXPECT_EQ(show(c.host_call("storage_get", nullptr)), R"(ok {"scheduleEnabled":true})");
  auto id = c.host_call("download", {{"filename", "Quorlenix Social/Temporary Uploads/0f8fad5b-d9cb-469f-a165-70867728950e.png"},
                                     {"url", "data:image/png;base64,aGk="}});
  ASSERT_TRUE(id) << id.error();
  // The payload is four base64 characters with one pad, so it decodes to 3 - 1 = 2 bytes. The size
  // reported is that of the decoded content, not of the text in the address.
  EXPECT_EQ(c.host_call("download_search", {{"id", *id}})->at(0).at("fileSize"), 2);
  EXPECT_EQ(show(c.host_call("download_remove", {{"id", *id}})), "ok null");
}

TEST(SocialConsole, OpensFromMainAndTheConsoleOnly) {
  Console c;
  EXPECT_EQ(show(c.call("open_social_console", json::object(), "social-tab-1", "https://www.instagram.com/")),
            "error Open social automation from the application.");
  EXPECT_EQ(show(c.call("open_social_console", json::object(), "ecosystem-sign-in", "https://portal.quorlenix.io/")),
            "error Open social automation from the application.");
  EXPECT_FALSE(c.shell.has_window("social-console"));

  // The page address is not checked.
  EXPECT_EQ(show(c.call("open_social_console", json::object(), "main", "https://evil.example/")), "ok null");
  ASSERT_EQ(c.shell.configs.size(), 1u);
  // Refers into configs, so it must not be used after a call that could append another window.
  const platform::WindowConfig& w = c.shell.configs[0];
  EXPECT_EQ(w.label, "social-console");
  EXPECT_EQ(w.url, kConsolePage);
  EXPECT_EQ(w.title, "Quorlenix Buildloft · Campaign worker");
  EXPECT_EQ(w.width, 760);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 560.0);
  EXPECT_EQ(w.min_height, 480.0);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focus);
  EXPECT_TRUE(w.program_page);
  EXPECT_TRUE(w.hide_on_close);
  EXPECT_TRUE(w.join_automation);

  // Again: the window is shown and focused, not made twice.
  c.shell.calls.clear();
  EXPECT_EQ(show(c.call("open_social_console", json::object(), "social-console", kConsolePage)), "ok null");
  EXPECT_EQ(c.shell.configs.size(), 1u);
  EXPECT_EQ(c.shell.calls, (std::vector<std::string>{"show:social-console", "focus:social-console"}));
}

TEST(SocialConsole, ExitShutsTheBrowserDown) {
  Console c;
  c.table.start();
  EXPECT_FALSE(c.browser->shut_down);
  c.table.finish();
  // Reads through the borrowed pointer after finish, so the browser object has to outlive the
  // table's shutdown. The flag is set by finish itself, while the Console is still alive, and not
  // by its destructor.
  EXPECT_TRUE(c.browser->shut_down);
}
