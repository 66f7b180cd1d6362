// The `cdp` action's round trip through the publication browser beside the
// same method on a bare DevTools pipe client of a second Chromium: spawn,
// write the message, read to its answer, nothing else. Figures only.
//   argv[1]: calls of each (500)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/test_services.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/process/environment.hpp"
#include "core/process/spawn.hpp"
#include "core/process/tree.hpp"
#include "native_social/chromium.hpp"
#include "native_social/chromium_browser.hpp"
#include "support/https_fake.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::native_social;

namespace {

// The smallest client: one blocking write, reads until the answer's id.
struct BareClient {
  pid_t pid = -1;
  UniqueFd out, in;
  std::string buffer;
  std::uint64_t next = 1;

  json call(const std::string& method, const json& params, const std::string& session = {}) {
    const std::uint64_t id = next++;
    json m = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) m["sessionId"] = session;
    std::string text = m.dump();
    text.push_back('\0');
    if (!write_all(out.get(), text)) return json();
    char chunk[65536];
    for (;;) {
      for (auto nul = buffer.find('\0'); nul != std::string::npos; nul = buffer.find('\0')) {
        json answer = json::parse(buffer.substr(0, nul), nullptr, false);
        buffer.erase(0, nul + 1);
        if (answer.is_object() && answer.value("id", std::uint64_t{0}) == id) return answer;
      }
      const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
      if (n <= 0) return json();
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  testing::HttpsFake site({"www.instagram.com"});
  if (!site.start()) return 1;
  site.on("GET", "/", testing::FakeAnswer{.body = "<!doctype html><title>Bench</title><p>bench</p>",
                                         .content_type = "text/html"});
  auto ca = testing::test_ca_file();
  auto flags = app::chromium_test_flags({{"www.instagram.com", site.port()}}, ca ? *ca : fs::path());
  if (!flags) {
    std::fprintf(stderr, "%s\n", flags.error().c_str());
    return 1;
  }
  const fs::path scratch = fs::path(std::getenv("BUILDLOFT_TEST_SCRATCH")) / "social-browser-bench";
  fs::remove_all(scratch);

  // Through the publication browser, as the console's action runs it.
  std::atomic<std::uint64_t> counter{0};
  BrowserConfig config{.user_data_dir = scratch / "profile", .extra_flags = *flags, .basic_password_store = true};
  ChromiumPublicationBrowser browser(config, {.take_counter = [&] { return counter++; },
                                              .is_owned_upload = [](const json&) -> Result<bool> { return false; }});
  auto tab = browser.tabs_create({{"url", "https://www.instagram.com/"}});
  if (!tab) {
    std::fprintf(stderr, "%s\n", tab.error().c_str());
    return 1;
  }
  const std::uint64_t id = (*tab)["id"].get<std::uint64_t>();
  const json data = {{"tabId", id}, {"method", "Page.getFrameTree"}};
  for (int i = 0; i < 20; ++i) browser.cdp(id, data);
  std::vector<double> ours;
  for (int i = 0; i < calls; ++i) {
    const auto start = bench::Clock::now();
    if (!browser.cdp(id, data)) return 1;
    ours.push_back(bench::ms_since(start));
  }
  browser.shutdown();

  // A bare client on a Chromium of its own, with the same flags.
  auto commands = process::make_pipe();
  auto answers = process::make_pipe();
  ChromiumOptions options{.user_data_dir = scratch / "bare-profile", .basic_password_store = true, .extra_flags = *flags};
  fs::create_directories(options.user_data_dir);
  process::SpawnRequest request{.path = kChromiumProgram,
                                .argv = chromium_command_line(options, dev_shm_is_small()),
                                .env = process::inherited_environment(),
                                .inherited = {{(*commands)[0].get(), 3}, {(*answers)[1].get(), 4}}};
  auto pid = process::spawn_process(request);
  if (!pid) return 1;
  BareClient bare{*pid, std::move((*commands)[1]), std::move((*answers)[0])};
  (*commands)[0].reset();
  (*answers)[1].reset();
  bare.call("Browser.getVersion", json::object());
  const json created = bare.call("Target.createTarget", {{"url", "https://www.instagram.com/"}, {"newWindow", true}});
  const std::string target = created["result"]["targetId"].get<std::string>();
  const json attached = bare.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  const std::string session = attached["result"]["sessionId"].get<std::string>();
  for (int i = 0; i < 20; ++i) bare.call("Page.getFrameTree", json::object(), session);
  std::vector<double> plain;
  for (int i = 0; i < calls; ++i) {
    const auto start = bench::Clock::now();
    if (!bare.call("Page.getFrameTree", json::object(), session).contains("result")) return 1;
    plain.push_back(bench::ms_since(start));
  }
  bare.call("Browser.close", json::object());
  process::kill_process_tree(static_cast<std::uint32_t>(*pid));
  ::waitpid(*pid, nullptr, 0);

  const double a = bench::median(ours), b = bench::median(plain);
  std::printf("social cdp round trip (Page.getFrameTree, median of %d): %.3f ms; bare pipe client %.3f ms; "
              "ratio %.2fx (goal <= 2x)\n",
              calls, a, b, b > 0 ? a / b : 0.0);
  return 0;
}
