#pragma once
// Errors are values: short English texts shown to the user unchanged.
#include <expected>
#include <string>
#include <string_view>

namespace buildloft {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// "<strerror text> (os error N)", kept verbatim
std::string os_error_text(int err);
// os_error_text(errno)
std::string last_os_error();

}  // namespace buildloft
