#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/test_services.hpp"
#include "core/process/proc.hpp"
#include "native_social/chromium.hpp"
#include "native_social/chromium_browser.hpp"
#include "native_social/publication_browser.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::native_social;
using namespace buildloft::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

const std::string kPage =
    "<!doctype html><title>Fixture</title><input type=file id=f><p id=p>fixture page</p>";

// Waits for `done`, reading it again every few milliseconds; false after `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool saw_path(const HttpsFake& site, const std::string& path) {
  for (const FakeRequest& r : site.journal())
    if (r.path == path) return true;
  return false;
}

// The social sites as one loopback fake under their real names.
struct Sites {
  HttpsFake fake{{"www.instagram.com", "x.com", "www.youtube.com", "studio.youtube.com", "unlisted.instagram.com"}};
  Sites() {
    EXPECT_TRUE(fake.start());
    for (const char* path : {"/", "/next", "/started", "/after", "/hit"})
      fake.on("GET", path, FakeAnswer{.body = kPage, .content_type = "text/html"});
    // A page that lies about its window to its own scripts.
    fake.on("GET", "/spoof",
            FakeAnswer{.body = kPage + "<script>document.hasFocus = () => false;"
                                      "Object.defineProperty(window, 'innerWidth', {get: () => 5});</script>",
                       .content_type = "text/html"});
    // Pages that hold their script thread: an alert while loading, a
    // composer that asks before it is left, a script that never ends.
    fake.on("GET", "/alert",
            FakeAnswer{.body = "<!doctype html><title>Alert</title><script>fetch('/alerting');"
                               "alert('Loading');</script><p>after the alert",
                       .content_type = "text/html"});
    fake.on("GET", "/composer",
            FakeAnswer{.body = "<!doctype html><title>Composer</title><textarea id=draft></textarea><script>"
                               "addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });"
                               "</script>",
                       .content_type = "text/html"});
    fake.on("GET", "/busy",
            FakeAnswer{.body = "<!doctype html><title>Busy</title><script>fetch('/busying').then(() => { for (;;) {} });"
                               "</script>",
                       .content_type = "text/html"});
    for (const char* path : {"/alerting", "/busying"}) fake.on("GET", path, FakeAnswer{.body = "ok"});
  }
};

BrowserConfig config_for(const Sites& sites, const std::string& profile, std::vector<std::string> more = {}) {
  std::map<std::string, std::uint16_t> routes;
  for (const std::string& host : sites.fake.hosts()) routes[host] = sites.fake.port();
  auto ca = test_ca_file();
  EXPECT_TRUE(ca) << ca.error();
  auto flags = app::chromium_test_flags(routes, ca ? *ca : fs::path());
  EXPECT_TRUE(flags) << flags.error();
  BrowserConfig config;
  config.user_data_dir = scratch_folder("publication-browser", profile) / "profile";
  config.extra_flags = flags ? *flags : std::vector<std::string>{};
  config.extra_flags.insert(config.extra_flags.end(), more.begin(), more.end());
  config.basic_password_store = true;
  config.limits.method = 20s;
  config.limits.attach = 10s;
  return config;
}

struct Counter {
  std::atomic<std::uint64_t> next{0};
  BrowserNeeds needs(std::string owned_upload = {}) {
    return {.take_counter = [this] { return next.fetch_add(1); },
            .is_owned_upload = [owned_upload](const json& f) -> Result<bool> {
              return !owned_upload.empty() && f == json(owned_upload);
            }};
  }
};

// Runs a function in the tab's page the way the console does: in an
// isolated world of the main frame, through the allowed methods.
Result<json> run_in_page(PublicationBrowser& browser, std::uint64_t tab, const std::string& function,
                         bool await = false) {
  auto tree = browser.cdp(tab, {{"tabId", tab}, {"method", "Page.getFrameTree"}});
  if (!tree) return fail(tree.error());
  const json frame = (*tree)["frameTree"]["frame"]["id"];
  auto world = browser.cdp(tab, {{"method", "Page.createIsolatedWorld"}, {"params", {{"frameId", frame}}}});
  if (!world) return fail(world.error());
  auto out = browser.cdp(tab, {{"method", "Runtime.callFunctionOn"},
                               {"params",
                                {{"functionDeclaration", function},
                                 {"executionContextId", (*world)["executionContextId"]},
                                 {"returnByValue", true},
                                 {"awaitPromise", await},
                                 {"userGesture", true}}}});
  if (!out) return fail(out.error());
  return (*out)["result"].value("value", json());
}

// Waits until the tab shows `url`, loaded: a script run before that may
// land in the blank document the window starts with.
bool loaded(PublicationBrowser& browser, std::uint64_t tab, const std::string& url) {
  return eventually([&] {
    auto state = run_in_page(browser, tab, "() => location.href + ' ' + document.readyState");
    return state && *state == url + " complete";
  });
}

std::uint64_t id_of(const Result<json>& tab) { return tab ? (*tab)["id"].get<std::uint64_t>() : 0; }

}  // namespace

TEST(PublicationBrowser, ApprovalTable) {
  struct Case {
    const char* url;
    bool approved;
  };
  const Case cases[] = {
      {"https://www.instagram.com/", true},
      {"https://www.instagram.com:443/p/1?x=2#f", true},
      {"https://WWW.Instagram.COM/", true},
      {"https://instagram.com/", true},
      {"https://helmsman.quorlenix.io/pair", true},
      {"https://studio.youtube.com/", true},
      {"https://m.facebook.com/", true},
      {"https://x.com/home", true},
      {"https://tiktok.com/", true},
      {"http://www.instagram.com/", false},
      {"https://user@www.instagram.com/", false},
      {"https://user:secret@x.com/", false},
      {"https://www.instagram.com:8443/", false},
      {"https://unlisted.instagram.com/", false},
      {"https://youtube.com/", false},
      {"https://www.x.com/", false},
      {"https://www.instagram.com./", false},
      {"https://instagram.com.evil.example/", false},
      {"wss://x.com/", false},
      {"not an address", false},
      {"", false},
  };
  Counter counter;
  auto browser = std::make_unique<ChromiumPublicationBrowser>(BrowserConfig{.binary = kChromiumProgram},
                                                              counter.needs());
  for (const Case& c : cases) {
    EXPECT_EQ(is_approved_destination(c.url), c.approved) << c.url;
    if (c.approved) continue;
    auto created = browser->tabs_create({{"url", c.url}});
    ASSERT_FALSE(created) << c.url;
    EXPECT_EQ(created.error(), "This is not an approved social or Helmsman destination.") << c.url;
  }
  for (const json& data : {json::object(), json{{"url", 5}}, json{{"url", nullptr}}, json::array()}) {
    auto created = browser->tabs_create(data);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Missing destination.");
  }
  // Nothing was started for any of them, and no id was spent.
  EXPECT_EQ(browser->browser_pid(), -1);
  EXPECT_EQ(counter.next, 0u);
}

TEST(PublicationBrowser, DevtoolsChecksComeBeforeAnyWindowIsLookedUp) {
  Counter counter;
  ChromiumPublicationBrowser browser(BrowserConfig{.binary = kChromiumProgram}, counter.needs("/uploads/a.png"));
  struct Case {
    json data;
    const char* error;
  };
  const Case cases[] = {
      {json::object(), "Missing native method."},
      {{{"method", 7}}, "Missing native method."},
      {{{"method", "dom.focus"}}, "Unsupported native action."},
      {{{"method", "Runtime.evaluate"}, {"params", {{"expression", "1"}}}}, "Unsupported native action."},
      {{{"method", "Browser.close"}}, "Unsupported native action."},
      {{{"method", "DOM.setFileInputFiles"}}, "Missing owned upload."},
      {{{"method", "DOM.setFileInputFiles"}, {"params", {{"files", "/uploads/a.png"}}}}, "Missing owned upload."},
      {{{"method", "DOM.setFileInputFiles"}, {"params", {{"files", json::array()}}}},
       "Only this executor's verified temporary upload may be selected."},
      {{{"method", "DOM.setFileInputFiles"}, {"params", {{"files", {"/uploads/a.png", "/uploads/a.png"}}}}},
       "Only this executor's verified temporary upload may be selected."},
      {{{"method", "DOM.setFileInputFiles"}, {"params", {{"files", {"/etc/passwd"}}}}},
       "Only this executor's verified temporary upload may be selected."},
      {{{"method", "DOM.setFileInputFiles"}, {"params", {{"files", {"/uploads/a.png"}}}}},
       "The owned publication window is no longer available."},
      {{{"method", "DOM.focus"}}, "The owned publication window is no longer available."},
  };
  for (const Case& c : cases) {
    auto out = browser.cdp(0, c.data);
    ASSERT_FALSE(out) << c.data.dump();
    EXPECT_EQ(out.error(), c.error) << c.data.dump();
  }
  for (auto action : {&PublicationBrowser::tabs_get, &PublicationBrowser::window_get,
                      &PublicationBrowser::window_update, &PublicationBrowser::debugger_attach,
                      &PublicationBrowser::tabs_update, &PublicationBrowser::tabs_remove}) {
    auto out = (browser.*action)(12345, json::object());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "The owned publication window is no longer available.");
  }
  EXPECT_EQ(browser.tabs_list(json::object()), json::array());
  EXPECT_EQ(browser.events(json::object()), json::array());
  EXPECT_EQ(browser.browser_pid(), -1);
}

TEST(PublicationBrowser, TabIdsStrictlyIncreaseWhenTheClockStepsBack) {
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point at(milliseconds(1'700'000'000'123));
  EXPECT_EQ(next_tab_id(0, at, 5), 1'700'000'000'128u);
  EXPECT_EQ(next_tab_id(0, at + std::chrono::microseconds(999), 0), 1'700'000'000'123u);
  // The clock went back an hour: the id still follows the last one.
  EXPECT_EQ(next_tab_id(1'700'000'000'128u, at - std::chrono::hours(1), 6), 1'700'000'000'129u);
  EXPECT_FALSE(next_tab_id(0, std::chrono::system_clock::time_point(-milliseconds(1)), 0));
}

TEST(PublicationBrowser, WithoutTheBinaryNothingStartsAndTheConsoleSaysWhy) {
  const fs::path folder = scratch_folder("publication-browser");
  const fs::path not_executable = folder / "chromium";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  for (const fs::path& binary : {folder / "missing", not_executable, folder}) {
    Counter counter;
    BrowserConfig config{.binary = binary, .user_data_dir = folder / "profile"};
    EXPECT_FALSE(browser_supported(config));
    ChromiumPublicationBrowser browser(config, counter.needs());
    auto created = browser.tabs_create({{"url", "https://www.instagram.com/"}});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(),
              "Native publishing needs Chromium. Install the Debian package chromium, then reopen this console.");
    EXPECT_EQ(browser.browser_pid(), -1);
    EXPECT_FALSE(fs::exists(folder / "profile"));
  }
}

TEST(PublicationBrowser, ABrowserThatDoesNotAnswerIsReportedAndLeavesNothingRunning) {
  const fs::path folder = scratch_folder("publication-browser");
  ScratchRuntimeRoot runtime{"publication-browser-log"};
  constexpr std::string_view kRootLine =
      "Running as root without --no-sandbox is not supported. See https://crbug.com/638180.";
  struct Case {
    std::string script;
    std::chrono::milliseconds limit;
    std::string error;
  };
  const Case cases[] = {
      {"echo starting >&2; echo 'cannot open display' >&2; exit 3", 20s,
       "Chromium did not start: exited with code 3: cannot open display"},
      // Causes the user can mend are told in words; the browser's line goes to the log.
      {"echo \"[1217/101010.1:ERROR:zygote_host_impl_linux.cc(100)] " + std::string(kRootLine) + "\" >&2; exit 1", 20s,
       "Chromium did not start: it does not run as root without its sandbox. Start Buildloft as your own user, not "
       "as root or through sudo."},
      {"echo '[1:1:ERROR:ozone_platform_x11.cc(240)] Missing X server or $DISPLAY' >&2;"
       " echo '[1:1:ERROR:env.cc(255)] The platform failed to initialize.  Exiting.' >&2; exit 1",
       20s,
       "Chromium did not start: it could not open a display (DISPLAY or WAYLAND_DISPLAY). Start Buildloft from your "
       "desktop session."},
      // Any other line is shown without the head of the browser's log.
      {"echo '[2:2:1217/101010.2:ERROR:gpu_init.cc(12)] Could not load the profile' >&2; exit 1", 20s,
       "Chromium did not start: exited with code 1: Could not load the profile"},
      // Never answers, and leaves a helper of its own behind.
      {"sleep 600 & echo $! > \"$PIDS\"; echo $$ >> \"$PIDS\"; wait", 500ms,
       "Chromium did not start: no answer within 500 ms"},
  };
  for (const Case& c : cases) {
    const fs::path program = folder / "fake-chromium";
    const fs::path pids = folder / "pids";
    fs::remove(pids);
    std::ofstream(program) << "#!/bin/sh\nPIDS='" << pids.string() << "'\n" << c.script << "\n";
    ::chmod(program.c_str(), 0755);
    Counter counter;
    BrowserConfig config{.binary = program, .user_data_dir = folder / "profile"};
    config.limits.start = c.limit;
    ChromiumPublicationBrowser browser(config, counter.needs());
    auto created = browser.tabs_create({{"url", "https://x.com/"}});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.error);
    EXPECT_EQ(fs::status(folder / "profile").permissions() & fs::perms::all, fs::perms::owner_all);
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) {
      auto stat = process::read_stat(pid);
      EXPECT_TRUE(!stat || stat->gone()) << pid;
    }
  }
  EXPECT_THAT(read_bytes(runtime.root / "logs" / "buildloft.log"),
              ::testing::HasSubstr("Chromium did not start: exited with code 1: [1217/101010.1:ERROR:"
                                   "zygote_host_impl_linux.cc(100)] " +
                                   std::string(kRootLine)));
  EXPECT_THAT(read_bytes(runtime.root / "logs" / "buildloft.log"),
              ::testing::HasSubstr("Chromium did not start: exited with code 1: [2:2:1217/101010.2:ERROR:"
                                   "gpu_init.cc(12)] Could not load the profile"));
}

TEST(PublicationBrowser, CommandLineHasThePipeAndNoAutomationOrPort) {
  ChromiumOptions options{.user_data_dir = "/data/publication-browser"};
  for (bool small : {false, true}) {
    for (bool basic : {false, true}) {
      options.basic_password_store = basic;
      const auto argv = chromium_command_line(options, small);
      EXPECT_EQ(argv.front(), "/usr/lib/chromium/chromium");
      for (const char* flag : {"--remote-debugging-pipe", "--user-data-dir=/data/publication-browser",
                               "--no-first-run", "--no-default-browser-check", "--no-startup-window",
                               "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding"})
        EXPECT_THAT(argv, ::testing::Contains(std::string(flag)));
      EXPECT_THAT(argv, ::testing::Contains(basic ? "--password-store=basic" : "--password-store=gnome-libsecret"));
      EXPECT_EQ(std::count(argv.begin(), argv.end(), "--disable-dev-shm-usage"), small ? 1 : 0);
      for (const std::string& a : argv) {
        EXPECT_THAT(a, ::testing::Not(HasSubstr("enable-automation")));
        EXPECT_THAT(a, ::testing::Not(HasSubstr("remote-debugging-port")));
        EXPECT_THAT(a, ::testing::Not(HasSubstr("no-sandbox")));
      }
    }
  }
}

// The browser under test trusts the run's authority by its key's hash, and
// resolves only the routed hosts.
TEST(PublicationBrowser, TestBuildFlagsPinTheAuthorityAndRouteOnlyTheFakes) {
  auto ca = test_ca_file();
  ASSERT_TRUE(ca) << ca.error();
  FILE* in = std::fopen(ca->c_str(), "r");
  ASSERT_NE(in, nullptr);
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_NE(cert, nullptr);
  unsigned char* der = nullptr;
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(size), hash);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, hash, sizeof hash);
  OPENSSL_free(der);
  X509_free(cert);

  auto spki = app::certificate_spki_hash(*ca);
  ASSERT_TRUE(spki) << spki.error();
  EXPECT_EQ(*spki, reinterpret_cast<const char*>(encoded));
  auto flags = app::chromium_test_flags({{"www.instagram.com", 4431}, {"x.com", 4432}}, *ca);
  ASSERT_TRUE(flags) << flags.error();
  EXPECT_THAT(*flags, ::testing::Contains("--headless"));
  EXPECT_THAT(*flags, ::testing::Contains(
                          "--host-resolver-rules=MAP www.instagram.com 127.0.0.1:4431, MAP x.com 127.0.0.1:4432, "
                          "MAP * ~NOTFOUND"));
  EXPECT_THAT(*flags, ::testing::Contains("--ignore-certificate-errors-spki-list=" + *spki));
  EXPECT_EQ(std::count(flags->begin(), flags->end(), "--no-sandbox"), ::geteuid() == 0 ? 1 : 0);
  EXPECT_FALSE(app::certificate_spki_hash("/nonexistent/ca.pem"));
}

// One browser for the whole flow: a real headless Chromium on fixture pages
// served under the sites' real host names.
TEST(PublicationBrowser, TabsWindowsAndDevtoolsOnARealBrowser) {
  ASSERT_TRUE(chromium_available(kChromiumProgram)) << "the chromium package is not installed";
  Sites sites;
  Counter counter;
  const fs::path upload = scratch_folder("publication-browser", "uploads") / "clip.png";
  std::ofstream(upload) << "png";
  auto browser = std::make_unique<ChromiumPublicationBrowser>(config_for(sites, "flow"), counter.needs(upload.string()));

  // A tab: its record, its window at 1280 x 900 inside.
  auto first = browser->tabs_create({{"url", "https://www.instagram.com/"}});
  ASSERT_TRUE(first) << first.error();
  const std::uint64_t tab = id_of(first);
  EXPECT_EQ((*first)["windowId"], tab);
  EXPECT_EQ((*first)["url"], "https://www.instagram.com/");
  EXPECT_EQ((*first)["status"], "complete");
  EXPECT_EQ((*first)["active"], true);
  EXPECT_GT(browser->browser_pid(), 0);
  auto size = browser->window_get(tab, {});
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, (json{{"id", tab}, {"width", 1280}, {"height", 900}, {"state", "normal"}}));
  ASSERT_TRUE(eventually([&] { return saw_path(sites.fake, "/"); }));
  ASSERT_TRUE(loaded(*browser, tab, "https://www.instagram.com/"));

  // A second tab in the background: a later id, not focused; both listed.
  auto second = browser->tabs_create({{"url", "https://x.com:443/next"}, {"active", false}});
  ASSERT_TRUE(second) << second.error();
  const std::uint64_t tab2 = id_of(second);
  EXPECT_GT(tab2, tab);
  EXPECT_EQ((*second)["active"], false);
  auto listed = browser->tabs_list({});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], tab);
  EXPECT_EQ((*listed)[1]["id"], tab2);

  // Brought forward on request.
  auto raised = browser->tabs_update(tab2, {{"active", true}});
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ((*raised)["active"], true);

  // An unapproved destination leaves the tab where it was; an approved one navigates.
  auto refused = browser->tabs_update(tab, {{"url", "https://unlisted.instagram.com/"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unapproved destination.");
  EXPECT_EQ((*browser->tabs_get(tab, {}))["url"], "https://www.instagram.com/");
  auto moved = browser->tabs_update(tab, {{"url", "https://www.instagram.com/next"}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["url"], "https://www.instagram.com/next");
  ASSERT_TRUE(loaded(*browser, tab, "https://www.instagram.com/next"));
  ASSERT_TRUE(loaded(*browser, tab2, "https://x.com/next"));

  // The program reads the window in a script world of its own.
  ASSERT_TRUE(browser->tabs_update(tab, {{"url", "https://www.instagram.com/spoof"}, {"active", true}}));
  ASSERT_TRUE(loaded(*browser, tab, "https://www.instagram.com/spoof"));
  EXPECT_EQ((*run_in_page(*browser, tab, "() => 1", false)), 1);
  auto spoofed = browser->tabs_get(tab, {});
  ASSERT_TRUE(spoofed) << spoofed.error();
  EXPECT_EQ((*spoofed)["active"], true);
  EXPECT_EQ((*browser->window_get(tab, {}))["width"], 1280);
  ASSERT_TRUE(browser->tabs_update(tab, {{"url", "https://www.instagram.com/next"}}));
  ASSERT_TRUE(loaded(*browser, tab, "https://www.instagram.com/next"));

  // A refused method never reaches the page: a later allowed call does, and
  // by then the refused one's request would have arrived.
  auto evaluate = browser->cdp(tab, {{"method", "Runtime.evaluate"}, {"params", {{"expression", "fetch('/hit')"}}}});
  ASSERT_FALSE(evaluate);
  EXPECT_EQ(evaluate.error(), "Unsupported native action.");
  auto fetched = run_in_page(*browser, tab, "() => fetch('/after').then(r => r.status)", true);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, 200);
  EXPECT_TRUE(saw_path(sites.fake, "/after"));
  EXPECT_FALSE(saw_path(sites.fake, "/hit"));

  // A protocol error answers its message, not a time-out.
  auto missing = browser->cdp(tab, {{"method", "DOM.describeNode"}, {"params", {{"nodeId", 987654}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not find node with given id");

  // A promise that never settles runs into the limit; the next call works.
  browser->set_method_limit(1500ms);
  auto never = run_in_page(*browser, tab, "() => new Promise(() => {})", true);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "The native browser action timed out. Inspect the publication state before retrying.");
  browser->set_method_limit(20s);
  auto good = run_in_page(*browser, tab, "() => document.getElementById('p').textContent");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, "fixture page");

  // The file chooser: intercepted, queued once attached, and filled with
  // this run's upload only.
  ASSERT_TRUE(browser->cdp(tab, {{"method", "Page.enable"}}));
  ASSERT_TRUE(browser->cdp(tab, {{"method", "Page.setInterceptFileChooserDialog"}, {"params", {{"enabled", true}}}}));
  ASSERT_TRUE(run_in_page(*browser, tab, "() => document.getElementById('f').click()"));
  EXPECT_EQ(browser->events({}), json::array());  // not attached yet: nothing queued
  ASSERT_EQ(browser->debugger_attach(tab, {{"version", "1.3"}}), json());
  ASSERT_EQ(browser->debugger_attach(tab, {}), json());
  ASSERT_TRUE(run_in_page(*browser, tab, "() => document.getElementById('f').click()"));
  json queued = json::array();
  ASSERT_TRUE(eventually([&] {
    auto taken = browser->events({});
    for (json& e : *taken) queued.push_back(std::move(e));
    return !queued.empty();
  }));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["tabId"], tab);
  EXPECT_EQ(queued[0]["method"], "Page.fileChooserOpened");
  ASSERT_TRUE(queued[0]["params"].contains("backendNodeId"));
  auto wrong = browser->cdp(tab, {{"method", "DOM.setFileInputFiles"},
                                  {"params", {{"files", {"/etc/hostname"}}, {"backendNodeId", queued[0]["params"]["backendNodeId"]}}}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Only this executor's verified temporary upload may be selected.");
  auto chosen = browser->cdp(tab, {{"method", "DOM.setFileInputFiles"},
                                   {"params", {{"files", {upload.string()}}, {"backendNodeId", queued[0]["params"]["backendNodeId"]}}}});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*run_in_page(*browser, tab, "() => document.getElementById('f').files[0].name"), "clip.png");

  // 101 choosers, each on a file field of its own, while nobody polls: the
  // first 100 are kept, the last one is lost.
  const std::uint64_t seen_before = browser->file_choosers_seen();
  auto tree = browser->cdp(tab, {{"method", "Page.getFrameTree"}});
  ASSERT_TRUE(tree);
  auto world = browser->cdp(tab, {{"method", "Page.createIsolatedWorld"},
                                  {"params", {{"frameId", (*tree)["frameTree"]["frame"]["id"]}}}});
  ASSERT_TRUE(world);
  std::vector<json> fields;
  for (int i = 0; i < 101; ++i) {
    auto made = browser->cdp(
        tab, {{"method", "Runtime.callFunctionOn"},
              {"params",
               {{"functionDeclaration",
                 "() => { const f = document.createElement('input'); f.type = 'file'; document.body.append(f); "
                 "f.click(); return f; }"},
                {"executionContextId", (*world)["executionContextId"]},
                {"userGesture", true}}}});
    ASSERT_TRUE(made) << made.error();
    auto node = browser->cdp(tab, {{"method", "DOM.describeNode"}, {"params", {{"objectId", (*made)["result"]["objectId"]}}}});
    ASSERT_TRUE(node) << node.error();
    fields.push_back((*node)["node"]["backendNodeId"]);
  }
  ASSERT_TRUE(eventually([&] { return browser->file_choosers_seen() >= seen_before + 101; }));
  auto kept = browser->events({});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ((*kept)[i]["params"]["backendNodeId"], fields[i]) << i;
  EXPECT_EQ(browser->events({}), json::array());
  // Emptied, the queue takes the next one.
  ASSERT_TRUE(run_in_page(*browser, tab, "() => document.getElementById('f').click()"));
  ASSERT_TRUE(eventually([&] { return browser->file_choosers_seen() >= seen_before + 102; }));
  EXPECT_EQ(browser->events({})->size(), 1u);

  // Minimized, then restored and sized whatever the page asks for.
  ASSERT_TRUE(browser->raw_call("Browser.setWindowBounds",
                                {{"windowId", (*browser->raw_call("Browser.getWindowForTarget", json::object(), tab))["windowId"]},
                                 {"bounds", {{"windowState", "minimized"}}}}));
  EXPECT_EQ((*browser->window_get(tab, {}))["state"], "minimized");
  auto restored = browser->window_update(tab, {{"state", "normal"}, {"focused", false}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, (json{{"id", tab}}));
  EXPECT_EQ(*browser->window_get(tab, {}), (json{{"id", tab}, {"width", 1280}, {"height", 900}, {"state", "normal"}}));

  // A page that moves itself off the list: every DevTools call is refused,
  // the debugger still attaches. The site found approved for the calls
  // before does not answer for the new one: once the browser names the new
  // address, the very next call is refused.
  ASSERT_TRUE(browser->cdp(tab2, {{"method", "Page.getFrameTree"}}));
  ASSERT_TRUE(browser->cdp(tab2, {{"method", "DOM.getDocument"}}));
  ASSERT_TRUE(run_in_page(*browser, tab2, "() => { location.href = 'https://unlisted.instagram.com/'; }"));
  ASSERT_TRUE(eventually([&] {
    auto info = browser->raw_call("Target.getTargetInfo", json::object(), tab2);
    return info && (*info)["targetInfo"]["url"] == "https://unlisted.instagram.com/";
  }));
  {
    auto moved = browser->cdp(tab2, {{"method", "Page.getFrameTree"}});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "The social window changed to an unapproved site.");
  }
  ASSERT_TRUE(eventually([&] {
    auto t = browser->tabs_get(tab2, {});
    return t && (*t)["url"] == "https://unlisted.instagram.com/";
  }));
  for (const char* method : {"Page.getFrameTree", "DOM.getDocument", "Page.enable"}) {
    auto refused_call = browser->cdp(tab2, {{"method", method}});
    ASSERT_FALSE(refused_call);
    EXPECT_EQ(refused_call.error(), "The social window changed to an unapproved site.");
  }
  EXPECT_EQ(browser->debugger_attach(tab2, {}), json());

  // A tab closed underneath a waiting call: the call ends at once, the tab
  // answers as closed and leaves the list.
  const auto close_started = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] {
    return run_in_page(*browser, tab, "() => fetch('/started').then(() => new Promise(() => {}))", true);
  });
  ASSERT_TRUE(eventually([&] { return saw_path(sites.fake, "/started"); }));
  ASSERT_TRUE(browser->raw_call("Page.close", json::object(), tab));
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_LT(std::chrono::steady_clock::now() - close_started, 15s);
  ASSERT_TRUE(eventually([&] {
    auto t = browser->tabs_get(tab, {});
    return !t && t.error() == "The publication window was closed.";
  }));
  for (auto action : {&PublicationBrowser::window_get, &PublicationBrowser::debugger_attach,
                      &PublicationBrowser::cdp}) {
    auto out = (browser.get()->*action)(tab, {{"method", "DOM.focus"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "The publication window was closed.");
  }
  listed = browser->tabs_list({});
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], tab2);

  // A tab the console closes itself: gone from the browser and the list.
  auto closing = browser->tabs_create({{"url", "https://www.youtube.com/"}});
  ASSERT_TRUE(closing) << closing.error();
  EXPECT_EQ(browser->tabs_remove(id_of(closing), {}), json());
  EXPECT_EQ(browser->tabs_get(id_of(closing), {}).error(), "The publication window was closed.");
  EXPECT_EQ(browser->tabs_remove(id_of(closing), {}).error(), "The publication window was closed.");
  ASSERT_TRUE(eventually([&] { return browser->tabs_list({})->size() == 1u; }));

  // The browser killed in the middle of a call: the call answers at once
  // with the time-out text, the tabs are closed, the next tab starts it again.
  auto third = browser->tabs_create({{"url", "https://www.youtube.com/"}});
  ASSERT_TRUE(third) << third.error();
  const std::uint64_t tab3 = id_of(third);
  ASSERT_TRUE(loaded(*browser, tab3, "https://www.youtube.com/"));
  sites.fake.clear_journal();
  browser->set_method_limit(120s);
  auto stuck = std::async(std::launch::async, [&] {
    return run_in_page(*browser, tab3, "() => fetch('/started').then(() => new Promise(() => {}))", true);
  });
  ASSERT_TRUE(eventually([&] { return saw_path(sites.fake, "/started"); }));
  const pid_t old_pid = browser->browser_pid();
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  ASSERT_EQ(stuck.wait_for(60s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 30s);
  auto answer = stuck.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The native browser action timed out. Inspect the publication state before retrying.");
  for (std::uint64_t id : {tab2, tab3}) EXPECT_EQ(browser->tabs_get(id, {}).error(), "The publication window was closed.");
  EXPECT_EQ(browser->tabs_list({}), json::array());
  auto again = browser->tabs_create({{"url", "https://studio.youtube.com/"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_GT(id_of(again), tab3);
  EXPECT_NE(browser->browser_pid(), old_pid);
  EXPECT_EQ(*browser->window_get(id_of(again), {}),
            (json{{"id", id_of(again)}, {"width", 1280}, {"height", 900}, {"state", "normal"}}));

  // Exit: the whole tree goes.
  const pid_t last_pid = browser->browser_pid();
  browser->shutdown();
  EXPECT_EQ(browser->browser_pid(), -1);
  auto stat = process::read_stat(last_pid);
  EXPECT_TRUE(!stat || stat->gone());
  auto after = browser->tabs_get(id_of(again), {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "The publication window was closed.");
}

// At 150 % a window sized 1280 x 900 reports its physical size.
TEST(PublicationBrowser, ScaledDisplayReportsPhysicalPixels) {
  ASSERT_TRUE(chromium_available(kChromiumProgram)) << "the chromium package is not installed";
  Sites sites;
  Counter counter;
  auto config = config_for(sites, "scaled", {"--force-device-scale-factor=1.5"});
  ChromiumPublicationBrowser browser(config, counter.needs());
  auto tab = browser.tabs_create({{"url", "https://www.instagram.com/"}});
  ASSERT_TRUE(tab) << tab.error();
  const json expected = {{"id", id_of(tab)}, {"width", 1920}, {"height", 1350}, {"state", "normal"}};
  EXPECT_EQ(*browser.window_get(id_of(tab), {}), expected);
  // Minimized and restored: the same size again.
  auto window = browser.raw_call("Browser.getWindowForTarget", json::object(), id_of(tab));
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(browser.raw_call("Browser.setWindowBounds",
                               {{"windowId", (*window)["windowId"]}, {"bounds", {{"windowState", "minimized"}}}}));
  EXPECT_EQ((*browser.window_get(id_of(tab), {}))["state"], "minimized");
  ASSERT_TRUE(browser.window_update(id_of(tab), {}));
  EXPECT_EQ(*browser.window_get(id_of(tab), {}), expected);

  // A page held by a dialog is sized by the frame alone, to the same size.
  auto alerting = browser.tabs_create({{"url", "https://www.instagram.com/alert"}});
  ASSERT_TRUE(alerting) << alerting.error();
  ASSERT_TRUE(eventually([&] { return saw_path(sites.fake, "/alerting"); }));
  const json held = {{"id", id_of(alerting)}, {"width", 1920}, {"height", 1350}, {"state", "normal"}};
  EXPECT_EQ(*browser.window_get(id_of(alerting), {}), held);
  ASSERT_TRUE(browser.window_update(id_of(alerting), {}));
  EXPECT_EQ(*browser.window_get(id_of(alerting), {}), held);
}

// A window on the display itself (not headless), with its real frame: made
// at the page size, resized by someone else, sized back by window_update.
// (The display has no window manager, so nothing can minimize it here.)
TEST(PublicationBrowser, AWindowOnTheDisplayIsSizedBack) {
  ASSERT_TRUE(chromium_available(kChromiumProgram)) << "the chromium package is not installed";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no display";
  Sites sites;
  Counter counter;
  auto config = config_for(sites, "headed");
  std::erase(config.extra_flags, std::string("--headless"));
  ChromiumPublicationBrowser browser(config, counter.needs());
  auto tab = browser.tabs_create({{"url", "https://www.instagram.com/"}});
  ASSERT_TRUE(tab) << tab.error();
  const std::uint64_t id = id_of(tab);
  const json normal = {{"id", id}, {"width", 1280}, {"height", 900}, {"state", "normal"}};
  EXPECT_EQ(*browser.window_get(id, {}), normal);
  auto window = browser.raw_call("Browser.getWindowForTarget", json::object(), id);
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(browser.raw_call("Browser.setWindowBounds",
                               {{"windowId", (*window)["windowId"]}, {"bounds", {{"width", 700}, {"height", 500}}}}));
  EXPECT_TRUE(eventually([&] {
    auto w = browser.window_get(id, {});
    return w && (*w)["width"] != 1280;
  }));
  auto restored = browser.window_update(id, {{"state", "normal"}, {"focused", false}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*browser.window_get(id, {}), normal);
}

// A page held by a dialog or a busy script cannot answer the DevTools calls
// that run in it; the tab and window actions answer anyway, and soon.
TEST(PublicationBrowser, PagesThatHoldTheirScriptThreadDoNotHoldTheTabAndWindowActions) {
  ASSERT_TRUE(chromium_available(kChromiumProgram)) << "the chromium package is not installed";
  Sites sites;
  Counter counter;
  auto config = config_for(sites, "held");
  // Far above what any action here may take: waiting for the limit shows.
  config.limits.method = 40s;
  ChromiumPublicationBrowser browser(config, counter.needs());
  // The actions take a few seconds at most; the bound leaves room for a busy machine.
  constexpr auto kBound = 12s;
  auto timed = [&](const char* what, auto action) {
    const auto started = std::chrono::steady_clock::now();
    auto out = action();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kBound) << what;
    return out;
  };
  // Whether the page's script thread is held: a call that runs in the page gets no answer.
  auto held = [&](std::uint64_t tab) {
    browser.set_method_limit(1s);
    auto out = run_in_page(browser, tab, "() => 1");
    browser.set_method_limit(40s);
    return !out && out.error() == "The native browser action timed out. Inspect the publication state before retrying.";
  };
  auto record = [](std::uint64_t tab, const std::string& url, bool active) {
    return json{{"active", active}, {"id", tab}, {"status", "complete"}, {"url", url}, {"windowId", tab}};
  };
  const json sized = {{"width", 1280}, {"height", 900}, {"state", "normal"}};
  auto window_of = [&](std::uint64_t tab) {
    json w = sized;
    w["id"] = tab;
    return w;
  };

  // Opened on pages that hold it while loading: the records come, with ids
  // the later actions know. The first is the browser's first window.
  std::vector<std::pair<std::uint64_t, std::string>> blocked;
  for (const auto& [page, marker] : {std::pair{"/alert", "/alerting"}, std::pair{"/busy", "/busying"}}) {
    const std::string url = std::string("https://www.instagram.com") + page;
    auto created = timed(page, [&] { return browser.tabs_create({{"url", url}}); });
    ASSERT_TRUE(created) << page << ": " << created.error();
    const std::uint64_t tab = id_of(created);
    EXPECT_EQ((*created)["url"], url);
    EXPECT_EQ((*created)["windowId"], tab);
    ASSERT_TRUE(eventually([&] { return saw_path(sites.fake, marker); })) << page;
    ASSERT_TRUE(eventually([&] { return held(tab); })) << page;
    blocked.emplace_back(tab, url);
  }

  // A composer that asks before it is left: the navigation away answers
  // while the prompt is still up, and happens once it is accepted.
  auto composer = browser.tabs_create({{"url", "https://x.com/composer"}});
  ASSERT_TRUE(composer) << composer.error();
  const std::uint64_t writing = id_of(composer);
  ASSERT_TRUE(loaded(browser, writing, "https://x.com/composer"));
  ASSERT_TRUE(browser.raw_call("Page.enable", json::object(), writing));
  // The prompt needs a page the user has used.
  ASSERT_TRUE(run_in_page(browser, writing, "() => { document.getElementById('draft').value = 'a draft'; }"));
  auto leaving = timed("tabs_update away", [&] { return browser.tabs_update(writing, {{"url", "https://x.com/next"}}); });
  ASSERT_TRUE(leaving) << leaving.error();
  EXPECT_EQ((*leaving)["id"], writing);
  EXPECT_EQ((*leaving)["status"], "complete");
  ASSERT_TRUE(eventually([&] { return held(writing); }));
  EXPECT_FALSE(saw_path(sites.fake, "/next"));
  blocked.emplace_back(writing, "");

  for (const auto& [tab, url] : blocked) {
    auto got = timed("tabs_get", [&] { return browser.tabs_get(tab, {}); });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["active"], false);
    if (!url.empty()) {
      EXPECT_EQ(*got, record(tab, url, false));
    }
    auto window = timed("window_get", [&] { return browser.window_get(tab, {}); });
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(*window, window_of(tab));
    auto raised = timed("tabs_update active", [&] { return browser.tabs_update(tab, {{"active", true}}); });
    ASSERT_TRUE(raised) << raised.error();
    EXPECT_EQ((*raised)["active"], false);
    auto restored = timed("window_update", [&] { return browser.window_update(tab, {}); });
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, (json{{"id", tab}}));
    EXPECT_EQ(*timed("window_get", [&] { return browser.window_get(tab, {}); }), window_of(tab));
  }
  auto listed = timed("tabs_list", [&] { return browser.tabs_list({}); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), blocked.size());
  for (std::size_t i = 0; i < blocked.size(); ++i) {
    EXPECT_EQ((*listed)[i]["id"], blocked[i].first);
    EXPECT_EQ((*listed)[i]["active"], false);
  }

  // Accepted, the prompt lets the navigation through.
  ASSERT_TRUE(browser.raw_call("Page.handleJavaScriptDialog", {{"accept", true}}, writing));
  ASSERT_TRUE(loaded(browser, writing, "https://x.com/next"));
  EXPECT_EQ((*browser.tabs_get(writing, {}))["url"], "https://x.com/next");
  EXPECT_EQ(*browser.window_get(writing, {}), window_of(writing));
}

// A browser that dies on its own is reaped as it ends, its helpers with it.
TEST(PublicationBrowser, ABrowserKilledFromOutsideIsReapedAtOnce) {
  ASSERT_TRUE(chromium_available(kChromiumProgram)) << "the chromium package is not installed";
  Sites sites;
  Counter counter;
  ChromiumPublicationBrowser browser(config_for(sites, "reaped"), counter.needs());
  auto tab = browser.tabs_create({{"url", "https://www.instagram.com/"}});
  ASSERT_TRUE(tab) << tab.error();
  ASSERT_TRUE(loaded(browser, id_of(tab), "https://www.instagram.com/"));
  const pid_t pid = browser.browser_pid();
  ASSERT_GT(pid, 0);
  std::vector<pid_t> session;
  auto table = process::list_processes();
  ASSERT_TRUE(table) << table.error();
  for (const process::ProcStat& stat : *table)
    if (!stat.gone() && stat.session == pid) session.push_back(stat.pid);
  ASSERT_GT(session.size(), 1u);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Reaped: no longer a child of ours, not even a zombie one.
  EXPECT_TRUE(eventually([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
  }));
  EXPECT_TRUE(eventually([&] {
    return std::all_of(session.begin(), session.end(), [](pid_t p) {
      auto stat = process::read_stat(p);
      return !stat || stat->gone();
    });
  }));
  EXPECT_EQ(browser.tabs_get(id_of(tab), {}).error(), "The publication window was closed.");
}
