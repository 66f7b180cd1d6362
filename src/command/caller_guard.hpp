#pragma once
// Checks on the window and page a call came from.
#include <string_view>

#include "core/error.hpp"
#include "platform/shell.hpp"

namespace buildloft::command {

// True when a dev build accepts pages from the local development server.
bool dev_build();
// The page is one of the program's own: the packaged origin (or, in a dev
// build, http(s) on localhost).
bool is_program_page(std::string_view url);
// Passes only window `main` showing a program page.
Status ensure_main_window_caller(const platform::Caller& caller);

}  // namespace buildloft::command
