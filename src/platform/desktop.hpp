#pragma once
// The desktop toolkit behind the shell: builds the application and runs its
// event loop on the calling (GUI) thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace buildloft::platform {

struct DesktopConfig {
  std::string app_id;
  std::string product_name;
  std::string version;
  std::vector<std::uint8_t> window_icon_rgba;  // 32 x 32 RGBA
#ifdef BUILDLOFT_TEST_HOOKS
  // Test builds: WebKitWebDriver may drive the `main` web view.
  bool automation = false;
#endif
  bool developer_tools = false;
  // Program pages live on this origin; they get the bridge and events.
  std::string packaged_scheme = "buildloft";
  std::function<bool(std::string_view url)> is_program_page;
  std::function<bool(std::string_view url)> opener_allows;
  std::function<PageResponse(std::string_view url)> serve_packaged;
  std::function<void(Call)> on_call;
  // True when the event's default action is prevented.
  std::function<bool(std::string_view label, WindowEvent)> on_window_event;
  std::filesystem::path data_dir, cache_dir;  // web storage and caches
#ifdef BUILDLOFT_TEST_HOOKS
  // Test builds, when test_network is set: web views reach these hosts' port
  // 443 on the given loopback ports through a local proxy, trusting
  // certificates signed by test_ca_file; every other host is refused, so no
  // page waits on the machine's resolver.
  bool test_network = false;
  std::map<std::string, std::uint16_t> test_routes;
  std::filesystem::path test_ca_file;
#endif
};

class Desktop : public Shell {
 public:
  virtual Status build(DesktopConfig config) = 0;
  // Runs the event loop; on_ready runs once the loop has started. Returns the exit code.
  virtual int run(std::function<void()> on_ready) = 0;
  // Frees windows and the tray after the loop ended.
  virtual void shutdown() = 0;
};

}  // namespace buildloft::platform
