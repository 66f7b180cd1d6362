#pragma once
// JSON values and the reader's descriptions of type problems.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <string_view>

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
