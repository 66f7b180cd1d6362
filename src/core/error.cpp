#include "core/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace buildloft {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text = msg ? msg : "Unknown error";
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  // Kept verbatim: the form users, logs and tests read ("<text> (os error N)").
  return fmt::format("{} (os error {})", text, err);
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace buildloft
