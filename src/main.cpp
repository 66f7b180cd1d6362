// The program: the shell on the GTK desktop.
#include <cstring>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "platform/gtk/gtk_desktop.hpp"

int main(int argc, char** argv) {
  buildloft::app::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    options.args.emplace_back(argv[i]);
  }
  auto desktop = buildloft::platform::gtk::make_gtk_desktop();
  return buildloft::app::run(*desktop, options);
}
