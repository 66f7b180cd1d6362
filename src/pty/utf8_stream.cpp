/*
 * Turns terminal output that arrives cut at any byte into valid UTF-8, and measures or shortens
 * such text. feed keeps an unfinished sequence in held_bytes_ for its next call, so chunks must
 * come in stream order, with finish last to flush the rest.
 */
#include "pty/utf8_stream.hpp"

#include <cstdint>
#include <cstring>

#include "core/utf8.hpp"

namespace buildloft::pty {

void Utf8Stream::feed(std::string_view bytes, std::string& out) {
  std::size_t i = 0;

  // Complete the sequence the previous chunk ended in.
  while (held_ > 0 && i < bytes.size()) {
    held_bytes_[held_] = bytes[i];
    const Utf8Sequence seq = next_utf8_sequence({held_bytes_, held_ + 1});
    if (seq.kind == Utf8Sequence::Kind::Invalid) {
      // The held bytes are the maximal subpart; bytes[i] starts over below.
      out += kReplacementCharacter;
      held_ = 0;
      break;
    }
    ++held_;
    ++i;
    if (seq.kind == Utf8Sequence::Kind::Valid) {
      out.append(held_bytes_, held_);
      held_ = 0;
    }
  }
  // Every new byte went into a sequence that is still unfinished.
  if (held_ > 0) return;

  std::string_view rest = bytes.substr(i);
  out.reserve(out.size() + rest.size());
  // For "a", 0xFF, "b" this appends "a", then U+FFFD, then "b".
  while (!rest.empty()) {
    const std::size_t good = utf8_valid_prefix(rest);
    out.append(rest.data(), good);
    rest.remove_prefix(good);
    if (rest.empty()) break;
    const Utf8Sequence seq = next_utf8_sequence(rest);
    if (seq.kind == Utf8Sequence::Kind::Incomplete) {
      held_ = rest.size();
      std::memcpy(held_bytes_, rest.data(), held_);
      return;
    }
    out += kReplacementCharacter;
    rest.remove_prefix(seq.length);
  }
}

void Utf8Stream::finish(std::string& out) {
  if (held_ > 0) out += kReplacementCharacter;
  held_ = 0;
}

std::size_t utf8_prefix_within(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[i] is the first byte left out. With "a€" (4 bytes) and limit 3, i steps back from 3 to 1.
  std::size_t i = limit;
  while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  // "a€" followed by an emoji of four bytes gives 1 + 1 + 2 = 4.
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Every character but its continuation bytes; four-byte ones are pairs.
    units += (b & 0xC0) != 0x80;
    units += b >= 0xF0;
  }
  return units;
}

}  // namespace buildloft::pty
