#pragma once
// JSON values and the reader's descriptions of type problems.
#include <nlohmann/json.hpp>
#include <cstddef>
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

// One JSON text (strict: nothing after the value, no comments), refused with
// kJsonTooDeep as soon as its nesting goes beyond kMaxJsonDepth, before more
// of it is built; other faults give the parser's exception text
// ("[json.exception.parse_error.101] parse error at ..."). A text that wraps
// the values it holds in levels of its own (a store file's object) names
// them in `wrapping`, so its values may still nest kMaxJsonDepth levels.
Result<json> parse_json(std::string_view text, std::size_t wrapping = 0);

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

}  // namespace json_detail

// parse_json over the characters [first, last), read once, in order.
template <class InputIt>
Result<json> parse_json(InputIt first, InputIt last, std::size_t wrapping = 0) {
  json_detail::DepthLimitedBuilder builder(kMaxJsonDepth + wrapping);
  const bool parsed = json::sax_parse(first, last, &builder, json::input_format_t::json, true, false);
  return builder.result(parsed);
}
// An already built value: kJsonTooDeep when it nests deeper than
// kMaxJsonDepth. Counts without recursion.
Status check_json_depth(const json& value);
// The number of nested arrays and objects, stopping once past `limit`
// (a scalar: 0, [] and {}: 1, [[1]]: 2). Counts without recursion.
std::size_t json_depth(const json& value, std::size_t limit = static_cast<std::size_t>(-1));

// How a value is named in a type error: `string "x"`, "integer `5`", "map", ...
std::string describe_unexpected(const json& value);
// "invalid type: <unexpected>, expected <expected>"
std::string invalid_type(const json& value, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>"
std::string invalid_value(const json& value, std::string_view expected);
// Debug-style quoting of a text: "a\"b\n".
std::string quote_text(std::string_view text);

}  // namespace buildloft
