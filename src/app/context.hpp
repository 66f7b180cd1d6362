#pragma once
// The fixed description the shell is built from.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/identity.hpp"
#include "platform/shell.hpp"

namespace buildloft::app {

struct SemanticVersion {
  int major = 0, minor = 0, patch = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<platform::WindowConfig> windows;
  std::string content_security_policy;
  std::string dev_url;
  std::vector<std::string> packaging_icons;
  std::string opener_rule;  // the addresses the external opener may open
  struct {
    std::string name;
    SemanticVersion version;
    std::string package_name;
    std::string description;
    std::string authors;
  } package;
  std::vector<std::uint8_t> window_icon_rgba;  // 32 x 32, rows top to bottom
};

// The version this program was built as ("2.2.2").
std::string_view program_version();
// Asked before an exit would end programs running in terminals.
inline constexpr std::string_view kCloseQuestion = "Close Buildloft?";
inline constexpr std::string_view kTrayTooltip = "Quorlenix Buildloft \xC2\xB7 Ecosystem Local Application";

AppContext build_app_context();
// Whether the external opener may open this address.
bool opener_allows(std::string_view url);

}  // namespace buildloft::app
