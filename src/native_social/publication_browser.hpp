#pragma once
// Publication windows: the social sites in a browser of their own, driven
// over the DevTools protocol. The console's browser actions land here.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::native_social {

// What the browser is started with.
struct BrowserConfig {
  // The browser binary itself, not a wrapper script.
  std::filesystem::path binary = "/usr/lib/chromium/chromium";
  // Kept between runs: it holds the site logins.
  std::filesystem::path user_data_dir;
  // Added after the fixed flags (test builds: headless, ...).
  std::vector<std::string> extra_flags;
  // Test builds: host names sent to these loopback ports, and the
  // certificate authority their certificates come from.
  std::map<std::string, std::uint16_t> test_routes;
  std::filesystem::path test_ca_file;
};

// What the browser takes from the rest of the console.
struct BrowserNeeds {
  // The shared id counter: its value before one increment.
  std::function<std::uint64_t()> take_counter;
  // True when the value names a current upload of this run (the uploads
  // lock is held while it is checked); an error text when that lock is
  // poisoned.
  std::function<Result<bool>(const json& file)> is_owned_upload;
};

class PublicationBrowser {
 public:
  virtual ~PublicationBrowser() = default;

  // Each action takes the `tabId` read from `data` (0 when it is missing or
  // not a whole number) and the page's `data` as it came.
  virtual Result<json> tabs_create(const json& data) = 0;
  virtual Result<json> tabs_get(std::uint64_t tab_id, const json& data) = 0;
  virtual Result<json> tabs_list(const json& data) = 0;
  virtual Result<json> tabs_update(std::uint64_t tab_id, const json& data) = 0;
  virtual Result<json> window_get(std::uint64_t tab_id, const json& data) = 0;
  virtual Result<json> window_update(std::uint64_t tab_id, const json& data) = 0;
  virtual Result<json> debugger_attach(std::uint64_t tab_id, const json& data) = 0;
  virtual Result<json> cdp(std::uint64_t tab_id, const json& data) = 0;
  virtual Result<json> events(const json& data) = 0;

  // Ends the browser and every process it started; waits for them.
  virtual void shutdown() = 0;
};

// Makes the browser; nothing is started until the first tab is created.
using BrowserFactory = std::function<std::unique_ptr<PublicationBrowser>(BrowserConfig, BrowserNeeds)>;

}  // namespace buildloft::native_social
