#pragma once
// JSON values and the reader's descriptions of type problems.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace buildloft {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// JSON entering the program (page messages, stored files, service answers)
// nests at most this many arrays and objects: the serializer, the
// comparison and the copy of a value recurse, and far deeper values overflow
// a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 512;
inline constexpr std::string_view kJsonTooDeep = "JSON nesting is deeper than 512 levels";
// The lexer takes a raw NUL byte for the end of its input, so a text holding
// one would be read only up to it: such a text is refused whole.
inline constexpr std::string_view kJsonHoldsNul = "JSON text holds a NUL byte";
// True when the text holds a raw NUL byte: a reader of its own (not through
// parse_json) refuses it too.
inline bool json_holds_nul(std::string_view text) {
  return !text.empty() && std::memchr(text.data(), '\0', text.size()) != nullptr;
}

// One JSON text (strict: nothing after the value, no comments), refused with
// kJsonTooDeep as soon as its nesting goes beyond kMaxJsonDepth, before more
// of it is built; other faults give the parser's exception text
// ("[json.exception.parse_error.101] parse error at ..."), kJsonHoldsNul for
// a raw NUL byte anywhere in the text. A text that wraps
// the values it holds in levels of its own (a store file's object) names
// them in `wrapping`, so its values may still nest kMaxJsonDepth levels.
Result<json> parse_json(std::string_view text, std::size_t wrapping = 0);

// The compact JSON text of a value, written into room reserved for it (a
// media answer is tens of megabytes); invalid UTF-8 is replaced. Long
// strings that need no escapes are copied whole.
std::string json_text(const ordered_json& value);

namespace json_detail {

// Builds a value from SAX events, moving each string into place (a page
// message may carry tens of megabytes), and stops once the nesting goes past
// `limit`.
class DepthLimitedBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit DepthLimitedBuilder(std::size_t limit) : limit_(limit) {}

  json root;
  bool too_deep = false;
  std::string error;

  bool null() override;
  bool boolean(bool b) override;
  bool number_integer(number_integer_t n) override;
  bool number_unsigned(number_unsigned_t n) override;
  bool number_float(number_float_t d, const string_t&) override;
  bool string(string_t& s) override;
  bool binary(binary_t&) override;
  bool start_object(std::size_t) override;
  bool key(string_t& k) override;
  bool end_object() override;
  bool start_array(std::size_t) override;
  bool end_array() override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override;

  Result<json> result(bool parsed);

 private:
  json* place(json v);
  bool open(json container);

  std::size_t limit_;
  // Only the innermost open container grows, so pointers to the open ones stay valid.
  std::vector<json*> stack_;
  std::string key_;
};

// An input iterator that notes whether it has yielded a NUL byte.
template <class It>
class NulWatch {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = typename std::iterator_traits<It>::value_type;
  using difference_type = typename std::iterator_traits<It>::difference_type;
  using pointer = const value_type*;
  using reference = value_type;

  NulWatch(It at, bool& seen) : at_(std::move(at)), seen_(&seen) {}
  value_type operator*() const {
    const value_type c = *at_;
    if (c == value_type{}) *seen_ = true;
    return c;
  }
  NulWatch& operator++() {
    ++at_;
    return *this;
  }
  bool operator==(const NulWatch& o) const { return at_ == o.at_; }

 private:
  It at_;
  bool* seen_;
};

}  // namespace json_detail

// One strict JSON text [first, last) through `sax`, read once, in order;
// false when it does not parse or, with `held_nul` set, when it holds a raw
// NUL byte (then the text counts as refused whatever `sax` was told).
template <class InputIt, class Sax>
bool sax_parse_json(InputIt first, InputIt last, Sax* sax, bool& held_nul) {
  held_nul = false;
  if constexpr (std::contiguous_iterator<InputIt>) {
    if (first != last && json_holds_nul({std::to_address(first), static_cast<std::size_t>(last - first)})) {
      held_nul = true;
      return false;
    }
    return json::sax_parse(first, last, sax, json::input_format_t::json, true, false);
  } else {
    using Watch = json_detail::NulWatch<InputIt>;
    const bool parsed =
        json::sax_parse(Watch(first, held_nul), Watch(last, held_nul), sax, json::input_format_t::json, true, false);
    return parsed && !held_nul;
  }
}

// parse_json over the characters [first, last), read once, in order.
template <class InputIt>
Result<json> parse_json(InputIt first, InputIt last, std::size_t wrapping = 0) {
  json_detail::DepthLimitedBuilder builder(kMaxJsonDepth + wrapping);
  bool held_nul = false;
  const bool parsed = sax_parse_json(first, last, &builder, held_nul);
  if (held_nul) return fail(std::string(kJsonHoldsNul));
  return builder.result(parsed);
}
// An already built value: kJsonTooDeep when it nests deeper than
// kMaxJsonDepth. Counts without recursion.
Status check_json_depth(const json& value);
// The number of nested arrays and objects, stopping once past `limit`
// (a scalar: 0, [] and {}: 1, [[1]]: 2). Counts without recursion.
std::size_t json_depth(const json& value, std::size_t limit = static_cast<std::size_t>(-1));

// The member `key` of an object; null when `value` is no object or has no such member.
inline const json* json_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// How a value is named in a type error: `string "x"`, "integer `5`", "map", ...
std::string describe_unexpected(const json& value);
// "invalid type: <unexpected>, expected <expected>"
std::string invalid_type(const json& value, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>"
std::string invalid_value(const json& value, std::string_view expected);
// Debug-style quoting of a text: "a\"b\n".
std::string quote_text(std::string_view text);

}  // namespace buildloft
