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
  if (!std::isfinite(d)) return fmt::format("{}", d);
  const std::string s = fmt::format("{}", d);
  const auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s.find('.') == std::string::npos ? s + ".0" : s;
  const int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  const auto dot = mant.find('.');
  std::string digits = dot == std::string::npos ? mant : mant.substr(0, dot) + mant.substr(dot + 1);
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

namespace {

// Builds the value with nlohmann's own DOM builder and stops the parse once
// the nesting goes past the limit.
class DepthLimitedBuilder final : public nlohmann::json_sax<json> {
 public:
  DepthLimitedBuilder(json& out, std::size_t limit) : dom_(out, false), limit_(limit) {}

  bool too_deep = false;
  std::string error;

  bool null() override { return dom_.null(); }
  bool boolean(bool b) override { return dom_.boolean(b); }
  bool number_integer(number_integer_t n) override { return dom_.number_integer(n); }
  bool number_unsigned(number_unsigned_t n) override { return dom_.number_unsigned(n); }
  bool number_float(number_float_t d, const string_t& s) override { return dom_.number_float(d, s); }
  bool string(string_t& s) override { return dom_.string(s); }
  bool binary(binary_t& b) override { return dom_.binary(b); }
  bool start_object(std::size_t n) override { return open() && dom_.start_object(n); }
  bool key(string_t& k) override { return dom_.key(k); }
  bool end_object() override { return close() && dom_.end_object(); }
  bool start_array(std::size_t n) override { return open() && dom_.start_array(n); }
  bool end_array() override { return close() && dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return dom_.parse_error(position, token, ex);
  }

 private:
  bool open() {
    if (++depth_ <= limit_) return true;
    too_deep = true;
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t limit_;
  std::size_t depth_ = 0;
};

}  // namespace

Result<json> parse_json(std::string_view text, std::size_t wrapping) {
  json out;
  DepthLimitedBuilder builder(out, kMaxJsonDepth + wrapping);
  const bool parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
  if (builder.too_deep) return fail(std::string(kJsonTooDeep));
  if (!parsed || out.is_discarded()) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return out;
}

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

}  // namespace buildloft
