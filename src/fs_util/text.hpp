#pragma once
// Lower-casing by Unicode rules, for names that reach the pages.
#include <string>
#include <string_view>

namespace buildloft::fs_util {

// Unicode lower case of (lossily decoded) text.
std::string to_lower_unicode(std::string_view text);
// Appends the lower case of `text` to `out`; `text` must be valid UTF-8.
void append_lower_unicode(std::string& out, std::string_view text);

}  // namespace buildloft::fs_util
