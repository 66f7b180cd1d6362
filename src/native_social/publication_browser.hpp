#pragma once
// Publication windows: the social sites in a browser of their own, driven
// over the DevTools protocol. The console's browser actions land here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::native_social {

// Answered when the browser binary is missing or cannot run.
inline constexpr std::string_view kNeedsChromium =
    "Native publishing needs Chromium. Install the Debian package chromium, then reopen this console.";
inline constexpr std::string_view kNativeTimedOut =
    "The native browser action timed out. Inspect the publication state before retrying.";

// How long the browser and its calls may take.
struct BrowserLimits {
  std::chrono::milliseconds start{20'000};   // until Browser.getVersion answers
  std::chrono::milliseconds method{45'000};  // one protocol method
  std::chrono::milliseconds attach{15'000};  // debugger_attach's round trip
  std::chrono::milliseconds exit{3'000};     // after Browser.close, before the kill
};

// What the browser is started with.
struct BrowserConfig {
  // The browser binary itself, not a wrapper script.
  std::filesystem::path binary = "/usr/lib/chromium/chromium";
  // Kept between runs: it holds the site logins.
  std::filesystem::path user_data_dir;
  // Added after the fixed flags (test builds: headless, resolver rules, ...).
  std::vector<std::string> extra_flags;
  // Test builds: Chromium's plain password store instead of the keyring.
  bool basic_password_store = false;
  BrowserLimits limits;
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
  // Closes the window; its id then answers as closed.
  virtual Result<json> tabs_remove(std::uint64_t tab_id, const json& data) = 0;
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

// Whether the configured binary is a file this process may execute.
bool browser_supported(const BrowserConfig& config);

// An address a publication window may be opened on or sent to: https, no
// user name or password, port 443, and one of the approved hosts exactly.
bool is_approved_destination(std::string_view address);

// The tab id made at `now`: its milliseconds since 1970 plus `counter`, and
// always above `last`, so a clock stepped back never repeats an id. The
// clock's text when it stands before 1970.
Result<std::uint64_t> next_tab_id(std::uint64_t last, std::chrono::system_clock::time_point now, std::uint64_t counter);

// The browser on Debian's Chromium, started at the first tabs_create and
// again after it has gone.
std::unique_ptr<PublicationBrowser> make_chromium_browser(BrowserConfig config, BrowserNeeds needs);

}  // namespace buildloft::native_social
