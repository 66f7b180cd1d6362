#pragma once
// JSON values and the reader's descriptions of type problems.
#include <nlohmann/json.hpp>
#include <string>

namespace buildloft {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// How a value is named in a type error: `string "x"`, "integer `5`", "map", ...
std::string describe_unexpected(const json& value);
// "invalid type: <unexpected>, expected <expected>"
std::string invalid_type(const json& value, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>"
std::string invalid_value(const json& value, std::string_view expected);
// Debug-style quoting of a text: "a\"b\n".
std::string quote_text(std::string_view text);

}  // namespace buildloft
