/*
 * Decides whether a call comes from one of the program's own pages, and from window `main`, by
 * comparing the parsed scheme and host exactly; an address that cannot be parsed is refused.
 */
#include "command/caller_guard.hpp"

#include "core/url.hpp"

namespace buildloft::command {

bool dev_build() {
#ifdef BUILDLOFT_DEV_BUILD
  return true;
#else
  return false;
#endif
}

bool is_program_page(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  if (parsed->scheme == "buildloft" && parsed->host == "localhost") return true;
  return dev_build() && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host == "localhost";
}

Status ensure_main_window_caller(const platform::Caller& caller) {
  if (caller.label != "main") return fail("Open this action in Buildloft.");
  // Parsed here as well, so that a malformed address is answered with the parser's own reason.
  auto parsed = parse_url(caller.url);
  if (!parsed) return fail(parsed.error());
  if (!is_program_page(caller.url)) return fail("Open this action in Buildloft.");
  return {};
}

}  // namespace buildloft::command
