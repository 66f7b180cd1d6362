#pragma once
// A call as the page bridge sends it, {"cmd": text, "args": value, "bytes":
// flag}, parsed without copying its strings: a message may carry tens of
// megabytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::platform {

struct PageMessage {
  std::string command;
  json args = json::object();
  bool bytes = false;
};

namespace detail {

// Builds a json value from SAX events, moving each string into place.
class MovingBuilder final : public nlohmann::json_sax<json> {
 public:
  // The message and its arguments wrap the values a command is given.
  static constexpr std::size_t kMaxDepth = kMaxJsonDepth + 2;

  json root;
  bool too_deep = false;

  bool null() override { return add(json(nullptr)); }
  bool boolean(bool b) override { return add(json(b)); }
  bool number_integer(number_integer_t n) override { return add(json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return add(json(n)); }
  bool number_float(number_float_t d, const string_t&) override { return add(json(d)); }
  bool string(string_t& s) override { return add(json(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_object()) return &(top[std::move(key_)] = std::move(v));
    top.push_back(std::move(v));
    return &top.back();
  }
  bool add(json v) {
    place(std::move(v));
    return true;
  }
  // Only the innermost open container grows, so pointers to the open ones stay valid.
  bool open(json container) {
    if (stack_.size() >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  std::string key_;
};

Result<PageMessage> take_message(json& root);

}  // namespace detail

// Parses the characters [first, last) of one message; kJsonTooDeep when its
// arguments nest deeper than kMaxJsonDepth, "malformed call" for anything but
// an object with a text "cmd".
template <class InputIt>
Result<PageMessage> parse_page_message(InputIt first, InputIt last) {
  detail::MovingBuilder builder;
  if (!json::sax_parse(first, last, &builder))
    return fail(builder.too_deep ? std::string(kJsonTooDeep) : std::string("malformed call"));
  return detail::take_message(builder.root);
}

inline Result<PageMessage> parse_page_message(std::string_view text) {
  return parse_page_message(text.begin(), text.end());
}

}  // namespace buildloft::platform
