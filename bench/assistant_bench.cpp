// The assistant: a 4 MiB Helmsman stream (status events and 190 KB of
// tokens) from a loopback HTTPS server into a conversation file, beside
// `curl` reading the same stream to /dev/null; and assistant_list of 100
// Helmsman conversations of 40 KB each with the account in the session's
// Secret Service, beside reading and parsing the same files. Medians.
//   assistant_bench <work folder> <runs>
//   ($BUILDLOFT_TEST_SCRATCH holds the CA; run inside a D-Bus session with a keyring)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "timing.hpp"
#include "assistant/helmsman.hpp"
#include "assistant/store.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "support/https_fake.hpp"

using bench::median;

namespace {

using namespace buildloft;
using namespace buildloft::assistant;
namespace fs = std::filesystem;
constexpr const char* kHost = "helmsman.quorlenix.io";

// The steady clock does not jump when the system time is set, so a difference cannot turn
// negative.
double since_s(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
// dump escapes line breaks inside strings, so an event stays on one line: the final one is data:
// {"type":"done"} and a newline.
std::string data(const json& e) { return "data: " + e.dump() + "\n"; }

// Status events up to about 4 MiB with 190 KB of tokens among them, and the final event.
std::vector<std::string> stream_pieces() {
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t total = 0, tokens = 0;
  const std::string status = data({{"type", "status"}, {"content", std::string(400, 's')}});
  const std::string token = data({{"type", "token"}, {"content", std::string(100, 't')}});
  const std::string done = data({{"type", "done"}});
  // Room for one more status, one more token and the final event is checked before adding, so the
  // whole stream ends at least 4,096 bytes below kStreamCap.
  while (total + status.size() + token.size() + done.size() < kStreamCap - 4096) {
    piece += status;
    total += status.size();
    // 190,000 characters at 100 per token make 1,900 tokens, one in each of the first 1,900
    // rounds. The later rounds add status events alone.
    if (tokens < 190'000) {
      piece += token;
      total += token.size();
      tokens += 100;
    }
    // A piece is cut after a whole round, so no event is split between two pieces. The clear puts
    // the moved-from string back into a known empty state.
    if (piece.size() > 64 * 1024) pieces.push_back(std::move(piece)), piece.clear();
  }
  piece += done;
  pieces.push_back(std::move(piece));
  return pieces;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: assistant_bench <work folder> <runs>\n");
    return 2;
  }
  const fs::path work = argv[1];
  const int runs = std::max(1, std::atoi(argv[2]));
  fs::create_directories(work);

  LibsecretBackend backend{std::string(kByokVaultService)};
  SecretVault vault(backend);
  // Asking the keyring first ends the run with the backend's own error before the account is
  // stored.
  if (auto probe = backend.lookup("buildloft-probe"); !probe) {
    std::fprintf(stderr, "no Secret Service: %s\n", probe.error().c_str());
    return 1;
  }
  const Account account{"tok-bench", "u-bench", "bench@example.test"};
  // The conversations below take their owner from this same account, so the stored entry and the
  // files must agree.
  if (!write_vault_secret(vault, kAccountEntry, encode_compact(record::to_json(account)).value())) return 1;

  // Declared before the store, whose emit callback holds a reference to it, so the counter
  // outlives the store.
  std::atomic<int> rewrites = 0;
  ConversationStore store{StoreEnvironment{
      .vault = &vault,
      .emit = [&](std::string_view e, const json&) { rewrites += e == kChangedEvent ? 1 : 0; },
      .data_dir = [work]() -> std::optional<fs::path> { return work / "data"; }}};

  testing::HttpsFake fake({kHost});
  if (!fake.start()) return 1;
  testing::FakeAnswer answer;
  answer.content_type = "text/event-stream";
  answer.chunked = true;
  answer.chunks = stream_pieces();
  std::size_t bytes = 0;
  for (const auto& p : answer.chunks) bytes += p.size();
  fake.on("POST", "/api/chat/stream", answer);
  auto ca = testing::test_ca_file();
  if (!ca) return 1;
  // The port comes from the started fake, and requests keep the real host name, which the
  // certificate is checked against.
  http::testing::route_to_loopback({{kHost, fake.port()}}, *ca);

  // The stream into a conversation file.
  std::vector<double> ours, theirs;
  std::vector<int> counts;
  TurnEnvironment env;
  env.store = &store;
  // Turn 0 is a warm-up and is not recorded: 5 runs make 6 turns and 5 samples.
  for (int i = 0; i <= runs; ++i) {
    Conversation c{random_uuid_hyphenated(), "Bench", "helmsman", std::nullopt, "", {}, 1, helmsman_owner(account)};
    // The turn needs the finished question and an empty answer still marked running, which is the
    // message it fills.
    c.messages = {Message{random_uuid_hyphenated(), "r", "user", "go", "complete", "", {}},
                  Message{random_uuid_hyphenated(), random_uuid_hyphenated(), "assistant", "", "running", "", {}}};
    {
      // The block releases the lock before the turn starts, since the turn works on the same
      // store.
      auto held = store.lock();
      if (!store.write_conversation(held, c)) return 1;
    }
    // A copy of the answer, handed to the turn. Its status is read afterwards, because a turn can
    // return without an error and still not be complete.
    Message m = c.messages[1];
    std::atomic<bool> stop = false;
    // Reset after the first write of the conversation, so that a change event from that write is
    // not counted as a rewrite of the turn.
    rewrites = 0;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_helmsman_turn(env, c, "go", m, stop);
    const double s = since_s(start);
    if (!r || m.status != kStatusComplete) {
      std::fprintf(stderr, "stream: %s\n", r ? m.status.c_str() : r.error().c_str());
      return 1;
    }
    if (i > 0) ours.push_back(s), counts.push_back(rewrites);
  }
  // fmt turns the doubled braces into a body of {}. With --connect-to curl dials the fake's port
  // but still checks the certificate for kHost.
  const std::string curl = fmt::format(
      "curl -sS -o /dev/null -X POST -d '{{}}' --cacert '{}' --connect-to {}:443:127.0.0.1:{} 'https://{}/api/chat/stream'",
      ca->string(), kHost, fake.port(), kHost);
  for (int i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The time includes starting a shell and curl, which the turn above does not have to do.
    if (std::system(curl.c_str()) != 0) return 1;
    if (i > 0) theirs.push_back(since_s(start));
  }
  const double a = median(ours), b = median(theirs);
  // The highest count of the runs is printed beside a bound taken from the median time: 1.4 s
  // gives 1.4 / 0.7 + 2 = 4.0. The bound is reported and not enforced.
  const int most = *std::max_element(counts.begin(), counts.end());
  std::printf("helmsman stream of %zu bytes into a conversation file: %.3f s, %d rewrites (bound %.1f); "
              "baseline curl to /dev/null %.3f s; ratio %.2fx (goal <= 1.5x)\n",
              bytes, a, most, a / 0.7 + 2, b, b > 0 ? a / b : 0);

  // assistant_list of 100 conversations of 40 KB each.
  fs::remove_all(work / "data");
  for (int i = 0; i < 100; ++i) {
    Conversation c{random_uuid_hyphenated(), "Bench", "helmsman", std::nullopt, "", {}, static_cast<std::uint64_t>(i),
                   helmsman_owner(account)};
    // 40 messages of 900 characters make 36,000, and the ids and field names bring the file to
    // about 40 KB.
    for (int k = 0; k < 40; ++k)
      c.messages.push_back(Message{random_uuid_hyphenated(), "r", k % 2 ? "assistant" : "user", std::string(900, 'w'),
                                   "complete", "", {}});
    auto held = store.lock();
    if (!store.write_conversation(held, c)) return 1;
  }
  std::vector<double> listing, parsing;
  // A listing is short, so three times as many samples are taken: 5 runs give 16 rounds, the first
  // of them dropped.
  for (int i = 0; i <= runs * 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto list = store.list_conversations();
    const double s = since_s(start);
    if (!list || list->size() != 100) {
      std::fprintf(stderr, "listing: %s\n", list ? "wrong count" : list.error().c_str());
      return 1;
    }
    start = std::chrono::steady_clock::now();
    std::size_t parsed = 0;
    // Reads the same files straight after the listing, so both sides of a round find them in the
    // same page cache. The summed sizes show that something was parsed.
    for (const auto& e : fs::directory_iterator(work / "data/assistant")) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string text{std::istreambuf_iterator<char>(in), {}};
      parsed += json::parse(text).size();
    }
    const double p = since_s(start);
    if (parsed == 0) return 1;
    if (i > 0) listing.push_back(s), parsing.push_back(p);
  }
  const double l = median(listing), p = median(parsing);
  std::printf("assistant_list of 100 conversations of 40 KB (account in the Secret Service): %.4f s; "
              "baseline read + parse %.4f s; ratio %.2fx (goal <= 1.5x)\n",
              l, p, p > 0 ? l / p : 0);
  (void)write_vault_secret(vault, kAccountEntry, std::nullopt);
  fake.stop();
  return 0;
}
