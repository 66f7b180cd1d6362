#pragma once
// The validation fake npm (fake-npm.js of this folder) for C++ tests: a copy
// named "npm" in a bin folder of its own with scenario.json beside it, which
// it finds even in the cleared environment validation gives its children.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/files.hpp"

namespace buildloft::testing {

struct ValidationNpm {
  std::filesystem::path bin;      // holds npm and scenario.json
  std::filesystem::path journal;  // one JSON line per run
  json scenario;

  ValidationNpm(const std::filesystem::path& bin_folder, const std::filesystem::path& journal_file)
      : bin(bin_folder), journal(journal_file) {
    namespace fs = std::filesystem;
    fs::create_directories(bin);
    fs::copy_file(fs::path(__FILE__).parent_path() / "fake-npm.js", bin / "npm", fs::copy_options::overwrite_existing);
    fs::permissions(bin / "npm", fs::perms::owner_all);
    reset();
  }
  // No runs known, an empty journal.
  void reset() {
    std::filesystem::remove(journal);
    scenario = {{"journal", journal.string()}, {"runs", json::object()}};
    save();
  }
  // What the run "ci", "run <script>" does.
  void on(const std::string& key, json step) {
    scenario["runs"][key] = std::move(step);
    save();
  }
  void save() const { write_bytes(bin / "scenario.json", scenario.dump(2)); }
  std::vector<json> runs() const {
    std::vector<json> out;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // The arguments of every run, each joined by spaces.
  std::vector<std::string> run_args() const {
    std::vector<std::string> out;
    for (const auto& r : runs()) {
      std::string joined;
      for (const auto& a : r["args"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }
};

}  // namespace buildloft::testing
