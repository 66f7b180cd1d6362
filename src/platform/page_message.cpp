// A page call's message: its command, arguments and payload flag.
#include "platform/page_message.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace buildloft::platform::detail {

Result<PageMessage> take_message(json& root) {
  if (!root.is_object()) return fail("malformed call");
  auto cmd = root.find("cmd");
  if (cmd == root.end() || !cmd->is_string()) return fail("malformed call");
  PageMessage m;
  m.command = std::move(cmd->get_ref<std::string&>());
  if (auto args = root.find("args"); args != root.end()) m.args = std::move(*args);
  const auto bytes = root.find("bytes");
  m.bytes = bytes != root.end() && bytes->is_boolean() && bytes->get<bool>();
  return m;
}

}  // namespace buildloft::platform::detail

namespace buildloft::platform {

namespace {

namespace od = simdjson::ondemand;

// The quick reading gives up: the full parser decides.
struct Declined {};

template <class T>
T take(simdjson::simdjson_result<T>&& r) {
  T value;
  if (std::move(r).get(value)) throw Declined{};
  return value;
}

// Reads the common large call, a few keys around long strings without
// escapes, at memory speed, and declines anything else. The longest string
// takes over the text's own buffer instead of a copy.
class QuickReader {
 public:
  explicit QuickReader(std::string& text) : text_(text) {}

  std::optional<json> read() {
    if (text_.capacity() - text_.size() < simdjson::SIMDJSON_PADDING)
      text_.reserve(text_.size() + simdjson::SIMDJSON_PADDING);
    end_ = text_.data() + text_.size();
    json root;
    try {
      od::parser parser;
      od::document doc =
          take(parser.iterate(simdjson::padded_string_view(text_.data(), text_.size(), text_.capacity())));
      root = value(take(doc.get_value()), 1);
      // Nothing may follow the value.
      if (!root.is_object() || doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    } catch (const Declined&) {
      return std::nullopt;
    }
    fill_long_strings();
    return root;
  }

 private:
  static constexpr std::size_t kLong = 1 << 16;

  // A long string left empty in the value until the walk is over.
  struct Pending {
    std::string* target;
    std::size_t offset, size;
  };

  // The characters of a string from just after its opening quote, when it
  // has no escape and no raw control character.
  std::string_view plain_string(const char* from) const {
    const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end_ - from)));
    if (!quote || std::memchr(from, '\\', static_cast<std::size_t>(quote - from))) throw Declined{};
    if (has_control(from, quote)) throw Declined{};
    return {from, static_cast<std::size_t>(quote - from)};
  }

  // Whether a byte below 0x20 is in [p, end), eight bytes at a time.
  static bool has_control(const char* p, const char* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    for (; end - p >= 8; p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w - kOnes * 0x20) & ~w & kHigh) return true;
    }
    for (; p < end; ++p)
      if (static_cast<unsigned char>(*p) < 0x20) return true;
    return false;
  }

  // `depth`: the containers open around the value, itself included.
  json value(od::value v, std::size_t depth) {
    switch (take(v.type())) {
      case od::json_type::object: {
        if (depth > kMaxJsonDepth + 2) throw Declined{};
        json out = json::object();
        for (auto member : take(v.get_object())) {
          od::field field = take(std::move(member));
          const std::string_view key = plain_string(field.key().raw());
          // A later duplicate wins, as with the full parser.
          out[std::string(key)] = value(field.value(), depth + 1);
        }
        return out;
      }
      case od::json_type::array: {
        if (depth > kMaxJsonDepth + 2) throw Declined{};
        json out = json::array();
        for (auto element : take(v.get_array())) out.push_back(value(take(std::move(element)), depth + 1));
        return out;
      }
      case od::json_type::string: {
        const std::string_view text = plain_string(v.raw_json_token().data() + 1);
        if (text.size() < kLong) return std::string(text);
        json out = std::string();
        // The string stays where the value is moved to.
        const auto offset = static_cast<std::size_t>(text.data() - text_.data());
        long_.push_back({out.get_ptr<std::string*>(), offset, text.size()});
        return out;
      }
      case od::json_type::number: {
        // Numbers keep the full parser's kinds and rounding.
        auto number = parse_json(v.raw_json_token());
        if (!number || !number->is_number()) throw Declined{};
        return std::move(*number);
      }
      case od::json_type::boolean:
        return take(v.get_bool());
      case od::json_type::null:
        if (!take(v.is_null())) throw Declined{};
        return nullptr;
    }
    throw Declined{};
  }

  void fill_long_strings() {
    if (long_.empty()) return;
    const auto longest = std::max_element(long_.begin(), long_.end(),
                                          [](const Pending& a, const Pending& b) { return a.size < b.size; });
    for (auto it = long_.begin(); it != long_.end(); ++it)
      if (it != longest) it->target->assign(text_, it->offset, it->size);
    std::memmove(text_.data(), text_.data() + longest->offset, longest->size);
    text_.resize(longest->size);
    *longest->target = std::move(text_);
  }

  std::string& text_;
  const char* end_ = nullptr;
  std::vector<Pending> long_;
};

}  // namespace

Result<PageMessage> parse_held_page_message(std::string& text) {
  if (std::optional<json> root = QuickReader(text).read()) return detail::take_message(*root);
  return parse_page_message(std::string_view(text));
}

}  // namespace buildloft::platform
