#pragma once
// Incremental UTF-8 decoding of terminal output: every invalid sequence becomes
// U+FFFD (one per maximal invalid subpart), and only an incomplete sequence at
// the end of a chunk is held back for the next one.
#include <cstddef>
#include <cstdint>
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
  void reset_sequence();
  char held_bytes_[4] = {};
  std::size_t held_ = 0;
  std::size_t needed_ = 0;  // continuation bytes still expected
  std::uint8_t lower_ = 0x80, upper_ = 0xBF;
};

// The longest prefix of valid UTF-8 `text` that is at most `limit` bytes and
// ends on a character boundary.
std::size_t utf8_prefix_within(std::string_view text, std::size_t limit);

bool is_valid_utf8(std::string_view text);

}  // namespace buildloft::pty
