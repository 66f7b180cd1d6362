// The social console: `download` of 50 MiB through the command table (the
// page's message parsed, then social_host) beside a bare Base64 decode,
// write and fsync; and the worker summary of a 4 MiB device state beside a
// bare read and parse; medians in ms.
//   social_bench <work folder> <runs>   ($XDG_DATA_HOME is set by the script)
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "command/table.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "native_social/device_state.hpp"
#include "native_social/native_social.hpp"
#include "native_social/uploads.hpp"
#include "quiet_shell.hpp"
#include "timing.hpp"

using bench::median;
using namespace buildloft;
using bench::NoSecrets;
using bench::QuietShell;
using bench::slurp;
using bench::time_ms;
namespace fs = std::filesystem;

namespace {

// The bare path: libsodium's strict decode, a new file, write, fsync.
double bare_download_ms(const std::string& payload, const fs::path& floor) {
  return time_ms([&] {
    // Four Base64 characters give at most three bytes: 8 characters hold up to 6, and this makes
    // room for 9. len then takes the true count, which is smaller where the text ends in padding.
    std::string bytes(payload.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    // With no characters to ignore and no end pointer, libsodium fails unless the whole text
    // decodes.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), payload.data(),
                          payload.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      std::fprintf(stderr, "decode failed\n");
      std::abort();
    }
    // O_EXCL demands a file that isn't there yet, so the callers remove it after each round.
    const int fd = ::open(floor.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A short write counts as a failure, as there is no loop to finish it. The abort keeps a
    // broken round out of the median.
    if (fd < 0 || ::write(fd, bytes.data(), len) != static_cast<ssize_t>(len) || ::fsync(fd) != 0) {
      std::perror(floor.c_str());
      std::abort();
    }
    ::close(fd);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // --bare: only the bare path's median, for the page bridge's benchmark.
  const bool bare_only = argc == 4 && std::string_view(argv[1]) == "--bare";
  if (argc != 3 && !bare_only) {
    std::fprintf(stderr, "usage: social_bench [--bare] <work folder> <runs>\n");
    return 2;
  }
  // A negative result is the only failure; libsodium answers 1 when it was already initialised.
  if (sodium_init() < 0) return 1;
  // With --bare in front, the folder and the run count each sit one place further on.
  const fs::path work = argv[bare_only ? 2 : 1];
  // At least one run, so that median has a value to work on; atoi gives 0 for text that isn't a
  // number.
  const int runs = std::max(1, std::atoi(argv[bare_only ? 3 : 2]));
  if (bare_only) {
    const std::string payload = encode_base64(std::string(native_social::kMaxUploadBytes, '\x5a'));
    std::vector<double> bare;
    for (int r = 0; r < runs; ++r) {
      const fs::path floor = work / fmt::format("floor-{}.mp4", r);
      bare.push_back(bare_download_ms(payload, floor));
      fs::remove(floor);
    }
    // Just the number, without a label or unit, unlike the lines of the full run.
    std::printf("%.2f\n", median(bare));
    return 0;
  }

  // The order matters: the vault takes the secrets, the host takes shell and vault, and the table
  // takes the host. As locals they are destroyed in reverse. The shell is told to say that windows
  // exist.
  QuietShell shell(true);
  NoSecrets secrets;
  SecretVault vault{secrets};
  command::Host host{shell, vault};
  command::Table table{host};
  auto social = native_social::register_native_social(table, {.version = "2.2.2"});

  // download: 50 MiB of media as the page sends it.
  const std::string media(native_social::kMaxUploadBytes, '\x5a');
  const std::string payload = encode_base64(media);
  std::vector<double> through, bare;
  for (int r = 0; r < runs; ++r) {
    // The round number in eight hex digits gives each round a file name of its own: round 10
    // becomes 0000000a.
    const std::string name = fmt::format("{}{:08x}-0000-4000-8000-000000000000.mp4", native_social::kUploadFolder, r);
    // Built outside the timed part, because making the message is the page's work; parsing it is
    // timed below.
    const std::string message = json{{"action", "download"},
                                     {"data", {{"filename", name}, {"url", "data:video/mp4;base64," + payload}}}}
                                    .dump();
    through.push_back(time_ms([&] {
      platform::Call call;
      call.command = "social_host";
      call.args = parse_json(message).value();
      call.caller = {"social-console", std::string(native_social::kConsoleUrl)};
      if (auto r = table.run_now(std::move(call)); !r) {
        std::fprintf(stderr, "download: %s\n", r.error().c_str());
        std::abort();
      }
    }));
    const fs::path floor = work / fmt::format("floor-{}.mp4", r);
    bare.push_back(bare_download_ms(payload, floor));
    // Untimed clearing between rounds. A floor file left behind would make the O_EXCL open fail
    // the next time the program runs on this folder.
    fs::remove_all(work / "data");
    fs::remove(floor);
  }
  // Line buffering shows each result as soon as it is ready, even through a pipe. It is set before
  // the first print, as setvbuf must precede other use of the stream.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The goal is only printed; a ratio above it doesn't change the exit code.
  std::printf("download of 50 MiB   %8.2f ms   bare decode + write + fsync %8.2f ms   ratio %.2f (goal <= 3)\n",
              median(through), median(bare), median(through) / median(bare));

  // summary: a device state just under 4 MiB (a full inbox and history).
  json state{{"scheduleEnabled", true}, {"pairing", {{"device_id", "dev-1"}}}, {"bindings", json::object()}};
  for (int i = 0; i < 5; ++i)
    state["bindings"][fmt::format("acct-{}", i)] = {
        {"platform", "instagram"}, {"tabId", i}, {"account_id", i}, {"identity", "@a"}, {"display_name", "A"}};
  // Captions make up nearly all of the size: 100 x 30,000 here and 50 x 20,000 below come to
  // 4,000,000 bytes, which leaves about 194,000 of 4 MiB (4,194,304) for the rest. push_back on a
  // missing key turns its null into an array.
  for (int i = 0; i < 100; ++i)
    state["inbox"].push_back({{"id", i}, {"payload", {{"caption", std::string(30'000, 'c')}}}, {"received_at", i}});
  for (int i = 0; i < 50; ++i)
    state["publicationHistory"].push_back({{"id", i},
                                           {"status", "published"},
                                           {"payload", {{"platform", "tiktok"}, {"caption", std::string(20'000, 'h')}}},
                                           {"post_url", "https://www.tiktok.com/@a/video/1"},
                                           {"result", "ok"}});
  if (auto w = native_social::write_social_state(state); !w) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    return 1;
  }
  const fs::path path = native_social::social_state_path().value();
  std::printf("device state: %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(path)));
  std::vector<double> summary, parse;
  for (int r = 0; r < runs; ++r) {
    summary.push_back(time_ms([&] {
      auto s = native_social::social_worker_summary(*social);
      // The 50 matches the publicationHistory loop above; change both together.
      if (!s || s->at("history").size() != 50) {
        std::fprintf(stderr, "summary: %s\n", s ? s->dump().substr(0, 200).c_str() : s.error().c_str());
        std::abort();
      }
    }));
    parse.push_back(time_ms([&] {
      // Five is the number of top-level keys in state: scheduleEnabled, pairing, bindings, inbox
      // and publicationHistory. A key added there needs a new count here.
      if (json::parse(slurp(path)).size() != 5) std::abort();
    }));
  }
  std::printf("worker summary       %8.2f ms   bare read + parse %8.2f ms   ratio %.2f (goal <= 1.5)\n",
              median(summary), median(parse), median(summary) / median(parse));
  return 0;
}
