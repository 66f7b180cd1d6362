#pragma once
// Deeply nested JSON for depth limits: as text, and as a built value.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace buildloft::testing {

// `depth` arrays, one inside the other, around `inner`.
inline std::string nested_text(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The same as a built value, made without recursion.
inline json nested_value(std::size_t depth) {
  json v = json::array();
  for (std::size_t i = 1; i < depth; ++i) v = json::array({std::move(v)});
  return v;
}

}  // namespace buildloft::testing
