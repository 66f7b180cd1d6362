#pragma once
// A call as the page bridge sends it, {"cmd": text, "args": value, "bytes":
// flag}, parsed without copying its strings: a message may carry tens of
// megabytes.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::platform {

struct PageMessage {
  std::string command;
  json args = json::object();
  bool bytes = false;
};

namespace detail {

Result<PageMessage> take_message(json& root);

}  // namespace detail

// Parses the characters [first, last) of one message; kJsonTooDeep when its
// arguments nest deeper than kMaxJsonDepth, "malformed call" for anything but
// an object with a text "cmd".
template <class InputIt>
Result<PageMessage> parse_page_message(InputIt first, InputIt last) {
  // The message and its arguments wrap the values a command is given.
  auto root = parse_json(first, last, 2);
  if (!root) return fail(root.error() == kJsonTooDeep ? std::move(root.error()) : std::string("malformed call"));
  return detail::take_message(*root);
}

// The same reading, quicker for a call framed as the bridge writes it,
// {"cmd":"<text>","args":<value>,"bytes":<flag>} without spaces: only the
// arguments go through the parser.
Result<PageMessage> parse_page_message(std::string_view text);

// The same reading of a text held whole, quicker for strings of at least
// `long_string` bytes in a text without escapes; the longest such string may
// take over `text`'s buffer, which then holds nothing of use.
Result<PageMessage> parse_held_page_message(std::string& text, std::size_t long_string = 1 << 16);

}  // namespace buildloft::platform
