// The runner's in-page media transfer: 50 MiB as base64 chunks of 262,144
// bytes, each one Runtime.callFunctionOn in the tab's isolated world through
// the publication browser's `cdp` action, beside the same chunks from a bare
// DevTools pipe client of a second Chromium. Figures only.
//   argv[1]: rounds of each (3)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/test_services.hpp"
#include "core/base64.hpp"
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

namespace {

constexpr std::size_t kMediaBytes = 50u * 1024 * 1024;
constexpr std::size_t kChunkBytes = 262144;
// Decodes the chunk and keeps the running total, as the page step does.
constexpr const char* kReceive =
    "function (chunk) { const bytes = Uint8Array.from(atob(chunk), (c) => c.charCodeAt(0));"
    " globalThis.__benchBytes = (globalThis.__benchBytes || 0) + bytes.length; return globalThis.__benchBytes; }";

std::vector<std::string> make_chunks() {
  std::vector<std::string> chunks;
  std::string block(kChunkBytes, '\0');
  for (std::size_t at = 0; at < kMediaBytes; at += kChunkBytes) {
    for (std::size_t i = 0; i < kChunkBytes; ++i) block[i] = static_cast<char>(((at + i) * 31 + 7) & 255);
    chunks.push_back(encode_base64(std::string_view(block).substr(0, std::min(kChunkBytes, kMediaBytes - at))));
  }
  return chunks;
}

json call_params(std::int64_t context, const std::string& chunk) {
  return {{"functionDeclaration", kReceive},
          {"executionContextId", context},
          {"arguments", json::array({{{"value", chunk}}})},
          {"returnByValue", true},
          {"awaitPromise", true},
          {"userGesture", true}};
}

json world_params(const json& tree) {
  return {{"frameId", tree["frameTree"]["frame"]["id"]},
          {"worldName", "quorlenix-packaged-social"},
          {"grantUniveralAccess", false}};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const auto chunks = make_chunks();
  testing::HttpsFake site({"www.youtube.com", "studio.youtube.com"});
  if (!site.start()) return 1;
  site.on("GET", "/", testing::FakeAnswer{.body = "<!doctype html><title>Bench</title><p>bench</p>",
                                         .content_type = "text/html"});
  auto ca = testing::test_ca_file();
  auto flags = app::chromium_test_flags({{"studio.youtube.com", site.port()}}, ca ? *ca : fs::path());
  if (!flags) {
    std::fprintf(stderr, "%s\n", flags.error().c_str());
    return 1;
  }
  const fs::path scratch = fs::path(std::getenv("BUILDLOFT_TEST_SCRATCH")) / "social-chunks-bench";
  fs::remove_all(scratch);

  std::atomic<std::uint64_t> counter{0};
  BrowserConfig config{.user_data_dir = scratch / "profile", .extra_flags = *flags, .basic_password_store = true};
  ChromiumPublicationBrowser browser(config, {.take_counter = [&] { return counter++; },
                                              .is_owned_upload = [](const json&) -> Result<bool> { return false; }});
  auto tab = browser.tabs_create({{"url", "https://studio.youtube.com/"}});
  if (!tab) {
    std::fprintf(stderr, "%s\n", tab.error().c_str());
    return 1;
  }
  const std::uint64_t id = (*tab)["id"].get<std::uint64_t>();
  auto tree = browser.cdp(id, {{"tabId", id}, {"method", "Page.getFrameTree"}});
  auto world = tree ? browser.cdp(id, {{"tabId", id}, {"method", "Page.createIsolatedWorld"}, {"params", world_params(*tree)}})
                    : tree;
  if (!world) {
    std::fprintf(stderr, "%s\n", world.error().c_str());
    return 1;
  }
  const std::int64_t context = (*world)["executionContextId"].get<std::int64_t>();
  // Warm-up: the page's decoder and both pipes' buffers.
  for (int i = 0; i < 10; ++i) {
    browser.cdp(id, {{"tabId", id}, {"method", "Runtime.callFunctionOn"}, {"params", call_params(context, chunks[i])}});
  }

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
  const json created = bare.call("Target.createTarget", {{"url", "https://studio.youtube.com/"}, {"newWindow", true}});
  const std::string target = created["result"]["targetId"].get<std::string>();
  const json attached = bare.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  const std::string session = attached["result"]["sessionId"].get<std::string>();
  const json bare_tree = bare.call("Page.getFrameTree", json::object(), session)["result"];
  const json bare_world = bare.call("Page.createIsolatedWorld", world_params(bare_tree), session)["result"];
  const std::int64_t bare_context = bare_world["executionContextId"].get<std::int64_t>();
  for (int i = 0; i < 10; ++i) bare.call("Runtime.callFunctionOn", call_params(bare_context, chunks[i]), session);
  // Round by round in turn, so that both see the same load on the machine.
  std::vector<double> ours, plain;
  for (int r = 0; r < rounds; ++r) {
    auto start = bench::Clock::now();
    for (const auto& chunk : chunks) {
      auto answer = browser.cdp(id, {{"tabId", id}, {"method", "Runtime.callFunctionOn"}, {"params", call_params(context, chunk)}});
      if (!answer || answer->contains("exceptionDetails")) {
        std::fprintf(stderr, "chunk: %s\n", answer ? answer->dump().substr(0, 300).c_str() : answer.error().c_str());
        return 1;
      }
    }
    ours.push_back(bench::ms_since(start));
    start = bench::Clock::now();
    for (const auto& chunk : chunks) {
      if (!bare.call("Runtime.callFunctionOn", call_params(bare_context, chunk), session).contains("result")) return 1;
    }
    plain.push_back(bench::ms_since(start));
  }
  browser.shutdown();
  bare.call("Browser.close", json::object());
  process::kill_process_tree(static_cast<std::uint32_t>(*pid));
  ::waitpid(*pid, nullptr, 0);

  const double a = bench::median(ours), b = bench::median(plain);
  std::printf("in-page transfer of 50 MiB in %zu chunks of %zu bytes (median of %d): %.1f ms through the publication "
              "browser; bare pipe client %.1f ms; ratio %.2fx (goal <= 1.5x)\n",
              chunks.size(), kChunkBytes, rounds, a, b, b > 0 ? a / b : 0.0);
  return 0;
}
