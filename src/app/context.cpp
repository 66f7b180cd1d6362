/*
 * Fills in the one AppContext value that describes the program: its identity, main window, content
 * policy, packaging data and icon pixels. The version text is stored first and then parsed into
 * numbers for the package entry. The opener check passes straight to the platform layer, which
 * also supplies the rule text stored here.
 */
#include "app/context.hpp"

#include "app/frontend.hpp"
#include "app/window_icon.hpp"
#include "platform/web_link.hpp"

namespace buildloft::app {

namespace {

// Reads up to three numbers and stops at the first other character: "2.10.1-rc3" gives 2, 10, 1,
// and "3" gives 3, 0, 0.
SemanticVersion parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t i = 0;
  for (char ch : text) {
    if (ch == '.') {
      // Leaving at the third dot keeps i within the three entries of parts.
      if (++i == 3) break;
    } else if (ch >= '0' && ch <= '9') {
      *parts[i] = *parts[i] * 10 + (ch - '0');
    } else {
      break;
    }
  }
  return v;
}
}

AppContext build_app_context() {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(program_version());
  c.identifier = std::string(kIdentifier);
  platform::WindowConfig main;
  main.label = "main";
  main.url = std::string(frontend::kPackagedOrigin) + "/index.html";
  main.title = c.product_name;
  main.width = 1400;
  main.height = 900;
  main.min_width = 960;
  main.min_height = 600;
  c.windows.push_back(main);
  c.content_security_policy = std::string(frontend::kContentSecurityPolicy);
  c.dev_url = "http://localhost:1420/";
  c.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  c.opener_rule = std::string(platform::opener_pattern());
  c.package.name = c.product_name;
  c.package.version = parse_semantic_version(c.version);
  c.package.package_name = "quorlenix-buildloft";
  c.package.description = "Quorlenix Buildloft \xE2\x80\x94 your local Quorlenix ecosystem application";
  c.package.authors = "Quorlenix";
  const auto icon = window_icon_rgba();
  c.window_icon_rgba.assign(icon.begin(), icon.end());
  return c;
}

bool opener_allows(std::string_view url) { return platform::opener_allows(url); }

}  // namespace buildloft::app
