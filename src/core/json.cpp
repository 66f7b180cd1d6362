/*
 * Reads JSON text into values with a bound on nesting, writes values back as compact text, and
 * words the messages for values of the wrong type. parse_json feeds parser events to
 * DepthLimitedBuilder, which attaches each value to the innermost open container and hands over
 * the root or an error through result. check_json_depth applies the same bound to values that are
 * already built. The message helpers go through describe_unexpected, which relies on quote_text
 * and plain_decimal. json_text walks a value twice, first to size the buffer and then to fill it.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>
#include <vector>

namespace buildloft {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {

// The shortest round-trip digits written out without an exponent, with a
// decimal point: 1e20 -> "100000000000000000000.0", 1.5e-7 -> "0.00000015".
std::string plain_decimal(double d) {
  // Infinity and NaN have no digits to rewrite and would otherwise gain a ".0" below.
  if (!std::isfinite(d)) return fmt::format("{}", d);
  const std::string s = fmt::format("{}", d);
  const auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s.find('.') == std::string::npos ? s + ".0" : s;
  const int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  std::string sign;
  // The sign comes off first, or it would be counted as a digit when the point is placed.
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  const auto dot = mant.find('.');
  std::string digits = dot == std::string::npos ? mant : mant.substr(0, dot) + mant.substr(dot + 1);
  // The number of digits before the decimal point, which may be zero or negative. For 1.5e-7,
  // digits "15" and 1 - 7 = -6 put six zeros between "0." and "15"; for 1e20, digits "1" and 1 +
  // 20 = 21 put twenty zeros after the 1.
  int point = static_cast<int>(dot == std::string::npos ? mant.size() : dot) + exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

}  // namespace

namespace json_detail {

bool DepthLimitedBuilder::null() { return place(json(nullptr)) != nullptr; }
bool DepthLimitedBuilder::boolean(bool b) { return place(json(b)) != nullptr; }
bool DepthLimitedBuilder::number_integer(number_integer_t n) { return place(json(n)) != nullptr; }
bool DepthLimitedBuilder::number_unsigned(number_unsigned_t n) { return place(json(n)) != nullptr; }
bool DepthLimitedBuilder::number_float(number_float_t d, const string_t&) { return place(json(d)) != nullptr; }
bool DepthLimitedBuilder::string(string_t& s) { return place(json(std::move(s))) != nullptr; }
bool DepthLimitedBuilder::binary(binary_t&) { return false; }
bool DepthLimitedBuilder::start_object(std::size_t) { return open(json::object()); }
bool DepthLimitedBuilder::key(string_t& k) {
  // Held until the member's value arrives; place then stores that value under it.
  key_ = std::move(k);
  return true;
}
bool DepthLimitedBuilder::end_object() {
  stack_.pop_back();
  return true;
}
bool DepthLimitedBuilder::start_array(std::size_t) { return open(json::array()); }
bool DepthLimitedBuilder::end_array() {
  stack_.pop_back();
  return true;
}
bool DepthLimitedBuilder::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
  error = ex.what();
  return false;
}

// Stores a value and returns where it now lives, which open needs in order to fill a container
// later. With no container open the value becomes the root. A repeated object key overwrites the
// earlier member, so the last one wins.
json* DepthLimitedBuilder::place(json v) {
  if (stack_.empty()) {
    root = std::move(v);
    return &root;
  }
  json& top = *stack_.back();
  if (top.is_object()) return &(top[std::move(key_)] = std::move(v));
  top.push_back(std::move(v));
  return &top.back();
}

bool DepthLimitedBuilder::open(json container) {
  // Checked before the container is stored: with a limit of 512, the 512th opens while 511 are on
  // the stack and the 513th is refused. Returning false makes the parser stop.
  if (stack_.size() >= limit_) {
    too_deep = true;
    return false;
  }
  stack_.push_back(place(std::move(container)));
  return true;
}

Result<json> DepthLimitedBuilder::result(bool parsed) {
  // Depth is tested first because stopping in open leaves error empty, and the text would
  // otherwise be the general "invalid JSON". The root is moved out at the end, so a builder gives
  // its result once.
  if (too_deep) return fail(std::string(kJsonTooDeep));
  if (!parsed) return fail(error.empty() ? std::string("invalid JSON") : error);
  return std::move(root);
}

}  // namespace json_detail

Result<json> parse_json(std::string_view text, std::size_t wrapping) {
  return parse_json(text.begin(), text.end(), wrapping);
}

// Walks the containers with a list of its own in place of the call stack. A child lies one level
// below its parent, so the walk ends at the first container found at limit + 1 and returns that
// number, not the full depth. The list points into value, which must not change meanwhile.
std::size_t json_depth(const json& value, std::size_t limit) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> pending;
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty() && deepest <= limit) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const auto& item : *v)
      if (item.is_structured()) pending.emplace_back(&item, depth + 1);
  }
  return deepest;
}

Status check_json_depth(const json& value) {
  if (json_depth(value, kMaxJsonDepth) > kMaxJsonDepth) return fail(std::string(kJsonTooDeep));
  return {};
}

std::string describe_unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // Each number is read as the type it is stored in: an unsigned one above the int64_t maximum
    // would show as negative if read as signed.
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", plain_decimal(v.get<double>()));
    case json::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected);
}

namespace {

// Whether a string goes into JSON text as it is: printable ASCII without
// quote or backslash. Written to vectorize: a media answer holds tens of
// megabytes of Base64.
bool plain_json_text(std::string_view s) {
  bool special = false;
  // Bytes above 0x7e count as special so that non-ASCII text still goes through the serializer,
  // which replaces invalid UTF-8.
  for (const unsigned char c : s) special |= c < 0x20 || c > 0x7e || c == '"' || c == '\\';
  return !special;
}

}  // namespace

std::string json_text(const ordered_json& value) {
  std::size_t room = 64;
  auto count = [&room](const auto& self, const ordered_json& v) -> void {
    // An estimate, not a bound: 8 bytes per value stand for punctuation and short scalars.
    // {"a":"xy"} gives 64 + 8 + 1 + 8 + 2 = 83. Escapes may need more, and the string then simply
    // grows.
    room += 8;
    if (v.is_string()) room += v.get_ref<const std::string&>().size();
    if (v.is_object())
      for (const auto& [key, member] : v.items()) {
        room += key.size();
        self(self, member);
      }
    if (v.is_array())
      for (const auto& item : v) self(self, item);
  };
  count(count, value);
  std::string out;
  out.reserve(room);
  nlohmann::detail::serializer<ordered_json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                    json::error_handler_t::replace);
  constexpr std::size_t kLong = 4096;
  auto write = [&](const auto& self, const ordered_json& v) -> void {
    if (v.is_object()) {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!std::exchange(first, false)) out += ',';
        // The key is dumped as a string value so that it gets its quotes and escapes.
        writer.dump(ordered_json(key), false, false, 0);
        out += ':';
        self(self, member);
      }
      out += '}';
    } else if (v.is_array()) {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!std::exchange(first, false)) out += ',';
        self(self, item);
      }
      out += ']';
    } else if (const std::string* text = v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
               text && text->size() >= kLong && plain_json_text(*text)) {
      out += '"';
      out += *text;
      out += '"';
    } else {
      writer.dump(v, false, false, 0);
    }
  };
  write(write, value);
  return out;
}

}  // namespace buildloft
