#pragma once
// The two sides of the social `cdp` benchmarks: the publication browser as the
// console's action drives it, and a bare DevTools pipe client on a Chromium of
// its own, both loading one page of a loopback HTTPS fake.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

namespace bench {

using buildloft::json;

// Starts `site` with a small page at / and answers the Chromium flags that
// route `host` to it; nothing (after saying why) when that fails.
inline std::optional<std::vector<std::string>> serve_bench_page(buildloft::testing::HttpsFake& site,
                                                                const std::string& host) {
  using namespace buildloft;
  if (!site.start()) {
    std::fprintf(stderr, "the fake site did not start\n");
    return std::nullopt;
  }
  site.on("GET", "/", testing::FakeAnswer{.body = "<!doctype html><title>Bench</title><p>bench</p>",
                                         .content_type = "text/html"});
  auto ca = testing::test_ca_file();
  auto flags = app::chromium_test_flags({{host, site.port()}}, ca ? *ca : std::filesystem::path());
  if (!flags) {
    std::fprintf(stderr, "%s\n", flags.error().c_str());
    return std::nullopt;
  }
  return std::move(*flags);
}

// The publication browser with one tab of its own.
struct PublicationTab {
  std::atomic<std::uint64_t> counter{0};
  buildloft::native_social::ChromiumPublicationBrowser browser;
  std::uint64_t id = 0;

  PublicationTab(const std::filesystem::path& profile, const std::vector<std::string>& flags)
      : browser({.user_data_dir = profile, .extra_flags = flags, .basic_password_store = true},
                {.take_counter = [this] { return counter++; },
                 .is_owned_upload = [](const json&) -> buildloft::Result<bool> { return false; }}) {}
};

// Opens `url` in a new tab; null (after saying why) when that fails.
inline std::unique_ptr<PublicationTab> open_publication_tab(const std::filesystem::path& profile,
                                                            const std::vector<std::string>& flags,
                                                            const std::string& url) {
  auto tab = std::make_unique<PublicationTab>(profile, flags);
  auto created = tab->browser.tabs_create({{"url", url}});
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return nullptr;
  }
  tab->id = (*created)["id"].get<std::uint64_t>();
  return tab;
}

// The smallest client: one blocking write, reads until the answer's id.
struct BareClient {
  pid_t pid = -1;
  buildloft::UniqueFd out, in;
  std::string buffer;
  std::uint64_t next = 1;
  // The attached page's session.
  std::string session;

  json call(const std::string& method, const json& params, const std::string& session_id = {}) {
    const std::uint64_t id = next++;
    json m = {{"id", id}, {"method", method}, {"params", params}};
    if (!session_id.empty()) m["sessionId"] = session_id;
    std::string text = m.dump();
    text.push_back('\0');
    if (!buildloft::write_all(out.get(), text)) return json();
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

  // Closes the browser and ends its process tree.
  void close() {
    call("Browser.close", json::object());
    buildloft::process::kill_process_tree(static_cast<std::uint32_t>(pid));
    ::waitpid(pid, nullptr, 0);
  }
};

// Spawns Chromium with the same flags and the DevTools pipe on fds 3 and 4,
// opens `url` in a new window and attaches to it with a flat session; nothing
// when the browser does not start.
inline std::optional<BareClient> open_bare_client(const std::filesystem::path& profile,
                                                  const std::vector<std::string>& flags, const std::string& url) {
  using namespace buildloft;
  using namespace buildloft::native_social;
  auto commands = process::make_pipe();
  auto answers = process::make_pipe();
  if (!commands || !answers) {
    std::fprintf(stderr, "no pipes for %s\n", kChromiumProgram);
    return std::nullopt;
  }
  ChromiumOptions options{.user_data_dir = profile, .basic_password_store = true, .extra_flags = flags};
  std::filesystem::create_directories(options.user_data_dir);
  process::SpawnRequest request{.path = kChromiumProgram,
                                .argv = chromium_command_line(options, dev_shm_is_small()),
                                .env = process::inherited_environment(),
                                .inherited = {{(*commands)[0].get(), 3}, {(*answers)[1].get(), 4}}};
  auto pid = process::spawn_process(request);
  if (!pid) {
    std::fprintf(stderr, "%s did not start: %s\n", kChromiumProgram, std::strerror(pid.error()));
    return std::nullopt;
  }
  BareClient bare{*pid, std::move((*commands)[1]), std::move((*answers)[0])};
  (*commands)[0].reset();
  (*answers)[1].reset();
  bare.call("Browser.getVersion", json::object());
  const json created = bare.call("Target.createTarget", {{"url", url}, {"newWindow", true}});
  const std::string target = created["result"]["targetId"].get<std::string>();
  const json attached = bare.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  bare.session = attached["result"]["sessionId"].get<std::string>();
  // Until `url` has loaded: a world made before would go with the first document.
  const json loaded = {{"expression", "document.readyState === 'complete' && location.href"}};
  for (int i = 0;; ++i) {
    const json answer = bare.call("Runtime.evaluate", loaded, bare.session);
    if (answer["result"]["result"]["value"] == url) break;
    if (i == 600) {
      std::fprintf(stderr, "%s did not load in the bare client: %s\n", url.c_str(), answer.dump().substr(0, 300).c_str());
      bare.close();
      return std::nullopt;
    }
    ::usleep(50000);
  }
  return bare;
}

}  // namespace bench
