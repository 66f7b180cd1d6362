#pragma once
// Comparing parsed values exactly: the same type, the same number kind and
// the same bits, all the way down (a json's == treats 1 and 1.0 as equal).
#include <cstring>

#include "core/json.hpp"

namespace buildloft::testing {

inline bool identical(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i.key() != j.key() || !identical(i.value(), j.value())) return false;
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!identical(a[i], b[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace buildloft::testing
