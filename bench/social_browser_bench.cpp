// The `cdp` action's round trip through the publication browser beside the
// same method on a bare DevTools pipe client of a second Chromium: spawn,
// write the message, read to its answer, nothing else. Figures only.
//   argv[1]: calls of each (500)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "social_cdp.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace buildloft;

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  testing::HttpsFake site({"www.instagram.com"});
  auto flags = bench::serve_bench_page(site, "www.instagram.com");
  if (!flags) return 1;
  const fs::path scratch = fs::path(std::getenv("BUILDLOFT_TEST_SCRATCH")) / "social-browser-bench";
  fs::remove_all(scratch);

  // Through the publication browser, as the console's action runs it.
  auto tab = bench::open_publication_tab(scratch / "profile", *flags, "https://www.instagram.com/");
  if (!tab) return 1;
  auto& browser = tab->browser;
  const std::uint64_t id = tab->id;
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
  auto bare = bench::open_bare_client(scratch / "bare-profile", *flags, "https://www.instagram.com/");
  if (!bare) return 1;
  const std::string& session = bare->session;
  for (int i = 0; i < 20; ++i) bare->call("Page.getFrameTree", json::object(), session);
  std::vector<double> plain;
  for (int i = 0; i < calls; ++i) {
    const auto start = bench::Clock::now();
    if (!bare->call("Page.getFrameTree", json::object(), session).contains("result")) return 1;
    plain.push_back(bench::ms_since(start));
  }
  bare->close();

  const double a = bench::median(ours), b = bench::median(plain);
  std::printf("social cdp round trip (Page.getFrameTree, median of %d): %.3f ms; bare pipe client %.3f ms; "
              "ratio %.2fx (goal <= 2x)\n",
              calls, a, b, b > 0 ? a / b : 0.0);
  return 0;
}
