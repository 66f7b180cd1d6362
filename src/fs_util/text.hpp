#pragma once
// Text helpers for paths and names that reach the pages: UTF-8 checks, lossy
// conversion, white-space trimming and lower-casing by Unicode rules.
#include <string>
#include <string_view>

namespace buildloft::fs_util {

bool is_valid_utf8(std::string_view bytes);
// Replaces every maximal invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Trims Unicode White_Space characters from both ends.
std::string_view trim_white_space(std::string_view text);
// Unicode lower case of (lossily decoded) text.
std::string to_lower_unicode(std::string_view text);
// Appends the lower case of `text` to `out`; `text` must be valid UTF-8.
void append_lower_unicode(std::string& out, std::string_view text);

}  // namespace buildloft::fs_util
