#pragma once
// Incremental UTF-8 decoding of terminal output: every invalid sequence becomes
// U+FFFD (one per maximal invalid subpart), and only an incomplete sequence at
// the end of a chunk is held back for the next one.
#include <cstddef>
#include <string>
#include <string_view>

namespace buildloft::pty {

class Utf8Stream {
 public:
  // Appends the decoded text of `bytes` to `out`.
  void feed(std::string_view bytes, std::string& out);
  // Ends the stream: a held-back incomplete sequence becomes U+FFFD.
  void finish(std::string& out);
  // Bytes held back (at most 3).
  std::size_t pending() const { return held_; }

 private:
  char held_bytes_[4] = {};
  std::size_t held_ = 0;
};

// The length of valid UTF-8 `text` in UTF-16 code units: what a page's
// string of it counts.
std::size_t utf16_length(std::string_view text);

// The longest prefix of valid UTF-8 `text` that is at most `limit` bytes and
// ends on a character boundary.
std::size_t utf8_prefix_within(std::string_view text, std::size_t limit);

}  // namespace buildloft::pty
