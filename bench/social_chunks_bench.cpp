// The runner's in-page media transfer: 50 MiB as base64 chunks of 262,144
// bytes, each one Runtime.callFunctionOn in the tab's isolated world through
// the publication browser's `cdp` action, beside the same chunks from a bare
// DevTools pipe client of a second Chromium. Figures only.
//   argv[1]: rounds of each (3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "social_cdp.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace buildloft;

namespace {

// Divides into exactly 200 chunks of kChunkBytes. Each chunk is encoded by itself, 262,144 bytes
// becoming 349,528 characters with padding, so the page can decode one without its neighbours.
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
    // The factor 31 is odd, so the bytes pass through all 256 values before they repeat: 7, 38, 69
    // and so on, with 286 wrapping to 30 at index 9.
    for (std::size_t i = 0; i < kChunkBytes; ++i) block[i] = static_cast<char>(((at + i) * 31 + 7) & 255);
    // min trims the last chunk if the total stops being a multiple of the chunk size; with the
    // present constants each chunk is full.
    chunks.push_back(encode_base64(std::string_view(block).substr(0, std::min(kChunkBytes, kMediaBytes - at))));
  }
  return chunks;
}

// Both clients send these same parameters. The chunk travels as an argument rather than inside the
// function text, so the declaration stays the same from call to call.
json call_params(std::int64_t context, const std::string& chunk) {
  return {{"functionDeclaration", kReceive},
          {"executionContextId", context},
          {"arguments", json::array({{{"value", chunk}}})},
          {"returnByValue", true},
          {"awaitPromise", true},
          {"userGesture", true}};
}

// Expects the result of Page.getFrameTree, already taken out of its message. The spelling
// grantUniveralAccess is the protocol's own; correcting it would send a parameter that Chromium
// doesn't know.
json world_params(const json& tree) {
  return {{"frameId", tree["frameTree"]["frame"]["id"]},
          {"worldName", "quorlenix-packaged-social"},
          {"grantUniveralAccess", false}};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  // Encoded once, before either browser starts, so no encoding falls inside the timings.
  const auto chunks = make_chunks();
  testing::HttpsFake site({"www.youtube.com", "studio.youtube.com"});
  auto flags = bench::serve_bench_page(site, "studio.youtube.com");
  if (!flags) return 1;
  const fs::path scratch = fs::path(std::getenv("BUILDLOFT_TEST_SCRATCH")) / "social-chunks-bench";
  fs::remove_all(scratch);

  auto tab = bench::open_publication_tab(scratch / "profile", *flags, "https://studio.youtube.com/");
  if (!tab) return 1;
  auto& browser = tab->browser;
  const std::uint64_t id = tab->id;
  // A failed first call is handed on as world, so the one check below reports an error from either
  // step.
  auto tree = browser.cdp(id, {{"tabId", id}, {"method", "Page.getFrameTree"}});
  auto world = tree ? browser.cdp(id, {{"tabId", id}, {"method", "Page.createIsolatedWorld"}, {"params", world_params(*tree)}})
                    : tree;
  if (!world) {
    std::fprintf(stderr, "%s\n", world.error().c_str());
    return 1;
  }
  // The id holds only while this document stays loaded. The running total in kReceive lives in the
  // same world and grows over the warm-up and all rounds.
  const std::int64_t context = (*world)["executionContextId"].get<std::int64_t>();
  // Warm-up: the page's decoder and both pipes' buffers.
  for (int i = 0; i < 10; ++i) {
    browser.cdp(id, {{"tabId", id}, {"method", "Runtime.callFunctionOn"}, {"params", call_params(context, chunks[i])}});
  }

  auto bare = bench::open_bare_client(scratch / "bare-profile", *flags, "https://studio.youtube.com/");
  if (!bare) return 1;
  const std::string& session = bare->session;
  // The bare client returns the whole message, so the result is taken out here; browser.cdp above
  // gives it directly.
  const json bare_tree = bare->call("Page.getFrameTree", json::object(), session)["result"];
  const json bare_world = bare->call("Page.createIsolatedWorld", world_params(bare_tree), session)["result"];
  const std::int64_t bare_context = bare_world["executionContextId"].get<std::int64_t>();
  // The same ten chunks as on the other side, so both pages enter the first round with equal
  // totals. Both warm-ups index chunks directly and need at least ten of them.
  for (int i = 0; i < 10; ++i) bare->call("Runtime.callFunctionOn", call_params(bare_context, chunks[i]), session);
  // Round by round in turn, so that both see the same load on the machine.
  std::vector<double> ours, plain;
  for (int r = 0; r < rounds; ++r) {
    // One sample is a full pass over the chunks. Each is sent only after the answer to the one
    // before, so this times 200 round trips in a row.
    auto start = bench::Clock::now();
    for (const auto& chunk : chunks) {
      auto answer = browser.cdp(id, {{"tabId", id}, {"method", "Runtime.callFunctionOn"}, {"params", call_params(context, chunk)}});
      // A script that throws still gets a successful protocol answer with exceptionDetails in it,
      // so a failed call and a thrown error are checked separately.
      if (!answer || answer->contains("exceptionDetails")) {
        std::fprintf(stderr, "chunk: %s\n", answer ? answer->dump().substr(0, 300).c_str() : answer.error().c_str());
        return 1;
      }
    }
    ours.push_back(bench::ms_since(start));
    start = bench::Clock::now();
    for (const auto& chunk : chunks) {
      const json answer = bare->call("Runtime.callFunctionOn", call_params(bare_context, chunk), session);
      if (!answer.contains("result")) {
        std::fprintf(stderr, "bare chunk: %s\n", answer.dump().substr(0, 300).c_str());
        return 1;
      }
    }
    plain.push_back(bench::ms_since(start));
  }
  browser.shutdown();
  bare->close();

  // The medians are times for the whole transfer: a pass of 200 ms would mean about 1 ms for each
  // chunk.
  const double a = bench::median(ours), b = bench::median(plain);
  std::printf("in-page transfer of 50 MiB in %zu chunks of %zu bytes (median of %d): %.1f ms through the publication "
              "browser; bare pipe client %.1f ms; ratio %.2fx (goal <= 1.5x)\n",
              chunks.size(), kChunkBytes, rounds, a, b, b > 0 ? a / b : 0.0);
  return 0;
}
