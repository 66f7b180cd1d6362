// The program: the shell on the GTK desktop.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "app/start_options.hpp"
#include "platform/gtk/gtk_desktop.hpp"

// Writes an informational answer straight to standard output and exits, with status 1 when the
// write fails. Otherwise it gathers the arguments into the run options and hands control to the
// app on a GTK desktop, whose result becomes the exit status.
int main(int argc, char** argv) {
  if (auto answer = buildloft::app::informational_answer(argc, argv)) return std::fputs(answer->c_str(), stdout) < 0;
  buildloft::app::RunOptions options;
  options.unknown_option = buildloft::app::unknown_option(argc, argv);
  for (int i = 1; i < argc; ++i) {
#ifdef BUILDLOFT_TEST_HOOKS
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    if (std::strcmp(argv[i], "--test-services") == 0 && i + 1 < argc) {
      options.test_services = argv[i + 1];
      options.args.emplace_back(argv[i]);
      // The increment takes the value along with its option, so the loop does not add it again.
      options.args.emplace_back(argv[++i]);
      continue;
    }
#endif
    options.args.emplace_back(argv[i]);
  }
  auto desktop = buildloft::platform::gtk::make_gtk_desktop();
  return buildloft::app::run(*desktop, options);
}
