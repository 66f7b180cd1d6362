// The job listing: media_jobs over 1,000 receipts of 20 workspaces beside a
// bare read and parse of the same files; medians in ms.
//   media_jobs_bench <work folder> <runs>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "media_byok/requests.hpp"
#include "media_byok/storage.hpp"
#include "timing.hpp"

using bench::median;

namespace {

// Runs the callable once and drops any result. The steady clock keeps a change of the system time
// out of the measurement.
template <class F>
double time_ms(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Reads in binary so the bytes reach the parser unchanged. A file that can't be opened gives an
// empty string, not an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: media_jobs_bench <work folder> <runs>\n");
    return 2;
  }
  using namespace buildloft;
  using namespace buildloft::media_byok;
  namespace fs = std::filesystem;
  const fs::path work = argv[1];
  // Text that isn't a number becomes 0 and is raised to 1, so both lists of times hold at least
  // one entry when the median is taken.
  const int runs = std::max(1, std::atoi(argv[2]));

  MediaState state;
  // Points the state at a config folder inside the work folder, so the receipts written below and
  // the listing use the same settings path. The lambda holds its own copy of the path.
  state.config_dir = [work] { return std::optional<fs::path>(work / "config"); };
  const fs::path settings = media_settings_dir(state.config_dir()).value();
  std::vector<fs::path> workspaces;
  for (int w = 0; w < 20; ++w) {
    workspaces.push_back(work / fmt::format("workspace-{:02}", w));
    fs::create_directories(workspaces.back());
  }
  // Receipts as a busy user leaves them: mostly completed with two outputs,
  // some still processing, a few needing attention.
  std::uint64_t bytes = 0;
  // Dealing receipts out by i % 20 gives each workspace exactly 50, the count the timed listing
  // insists on.
  for (int i = 0; i < 1000; ++i) {
    Job job;
    // The index in hex makes each id distinct, so no receipt takes another's path: 26 becomes
    // 0000001a-0000-4000-8000-000000000000.
    job.request = {.id = fmt::format("{:08x}-0000-4000-8000-000000000000", i),
                   .profile_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                   .kind = i % 3 ? "image" : "video",
                   .model = "black-forest-labs/flux-schnell",
                   .prompt = std::string(300, 'p'),
                   .options = json{{"aspect_ratio", "16:9"}, {"num_outputs", 2}, {"seed", i}}};
    job.workspace = workspaces[i % 20].string();
    job.provider_id = fmt::format("pred{:010}", i);
    job.poll_url = "https://api.replicate.com/v1/predictions/" + *job.provider_id;
    // The last digit of i picks the status: 0 to 6 completed (700), 7 and 8 processing (200), 9
    // needing attention (100). As 10 divides 20, all the receipts of one workspace share a status;
    // workspace 7 holds only processing ones.
    if (i % 10 < 7) {
      job.status = "completed";
      const fs::path out = workspaces[i % 20] / ".quorlenix" / "media-output" / job.request.id;
      job.files = {(out / ("01-" + std::string(64, 'a') + ".png")).string(),
                   (out / ("02-" + std::string(64, 'b') + ".png")).string()};
    } else if (i % 10 < 9) {
      job.status = "processing";
    } else {
      job.status = "needs_attention";
      job.message = "Provider returned HTTP 402; check this account's model access, balance and parameters";
    }
    const fs::path p = media_job_path(settings, job.request.id).value();
    if (!write_media_job(p, job)) return 1;
    bytes += fs::file_size(p);
  }
  std::printf("receipts: 1000 of 20 workspaces, %llu bytes\n", static_cast<unsigned long long>(bytes));

  std::vector<double> listing, bare;
  for (int r = 0; r < runs; ++r) {
    // Successive runs move on to the next workspace, and so through the different statuses.
    // Building the JSON answer counts as part of the listing's time. A count other than 50 aborts,
    // so a wrong listing never yields a figure.
    listing.push_back(time_ms([&] {
      auto jobs = list_media_jobs(state, workspaces[r % 20].string());
      if (!jobs || jobs->size() != 50) std::abort();
      ordered_json answer = ordered_json::array();
      for (const auto& j : *jobs) answer.push_back(record::to_json(j));
    }));
    // The baseline reads all 1000 receipts, whichever workspace the listing asked for. Each file
    // that parses to an object adds 1, so the total also proves that the folder holds just the
    // receipts made here; a stray file with JSON in it would abort the run.
    bare.push_back(time_ms([&] {
      std::size_t parsed = 0;
      for (const auto& e : fs::directory_iterator(settings / "jobs"))
        parsed += parse_json(slurp(e.path())).value().is_object();
      if (parsed != 1000) std::abort();
    }));
  }
  // The goal is only printed for the reader; missing it doesn't change the exit status.
  std::printf("media_jobs           %8.2f ms   bare read + parse %8.2f ms   ratio %.2f (goal <= 1.5)\n",
              median(listing), median(bare), median(listing) / median(bare));
  return 0;
}
