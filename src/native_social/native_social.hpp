#pragma once
// The social console and what its worker needs natively: the console window,
// the commands open_social_console and social_host, the device state, the
// publication browser, temporary uploads and the device API proxy.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "native_social/device_proxy.hpp"
#include "native_social/publication_browser.hpp"
#include "native_social/state.hpp"

namespace buildloft::command {
struct Host;
class Table;
}  // namespace buildloft::command

namespace buildloft::platform {
class Shell;
}  // namespace buildloft::platform

namespace buildloft::native_social {

inline constexpr std::string_view kConsoleLabel = "social-console";
inline constexpr std::string_view kConsoleUrl = "buildloft://localhost/social/index.html";
inline constexpr std::string_view kAdapterVersion = "0.2.25";

struct SocialSetup {
  std::string product = "Quorlenix Buildloft";
  std::string version;
  // An empty user_data_dir means <data>/io.quorlenix.buildloft/publication-browser.
  BrowserConfig browser;
  // None: no publication windows can be opened in this build.
  BrowserFactory make_browser;
  DeviceProxyLimits device_api;
  // Test builds: the console's heartbeat period, told to the page; none: its own.
  std::optional<std::uint32_t> alarm_period_ms;
};

// The module's state, made when it registers and kept for the process.
struct NativeSocial {
  NativeSocial(command::Host& host, SocialSetup setup);
  ~NativeSocial();

  command::Host& host;
  SocialSetup setup;
  NativeSocialState state;
  std::unique_ptr<PublicationBrowser> browser;

  // Publication windows need the browser binary to be executable.
  bool supported() const;
};

std::shared_ptr<NativeSocial> register_native_social(command::Table& t, SocialSetup setup);

// Shows (reveal) or makes the console window; a console made hidden stays hidden.
Status ensure_social_console(platform::Shell& shell, bool reveal);
// One action of social_host, after its caller was checked.
Result<json> run_social_action(NativeSocial& social, std::string_view action, const json& data);

// SocialWorkerSummary, read from the device state without the state lock.
Result<json> social_worker_summary(NativeSocial& social);
// The summary of one device state value.
json summarize_social_state(const json& state, bool running, bool supported);
// At start-up: reopens the console hidden when the worker was left running.
Status recover_social_worker(NativeSocial& social);

}  // namespace buildloft::native_social
