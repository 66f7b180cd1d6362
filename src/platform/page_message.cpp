// A page call's message: its command, arguments and payload flag.
#include "platform/page_message.hpp"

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

// A call in the bridge's framing, or nothing: then the full parser reads it.
// The framing stands only if the arguments read as one whole value: a text
// with other members (a second "cmd" after the arguments, say) never does.
std::optional<PageMessage> read_framed(std::string_view text) {
  constexpr std::string_view kHead = R"({"cmd":")", kArgs = R"(","args":)";
  constexpr std::string_view kFalse = R"(,"bytes":false})", kTrue = R"(,"bytes":true})";
  if (!text.starts_with(kHead)) return std::nullopt;
  const std::size_t from = kHead.size();
  std::size_t to = from;
  // A command of plain printable ASCII, so no escape or encoding to check.
  while (to < text.size() && text[to] != '"') {
    const auto c = static_cast<unsigned char>(text[to]);
    if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    ++to;
  }
  if (text.substr(to, kArgs.size()) != kArgs) return std::nullopt;
  PageMessage m;
  std::string_view rest = text.substr(to + kArgs.size());
  if (rest.ends_with(kFalse)) {
    rest.remove_suffix(kFalse.size());
  } else if (rest.ends_with(kTrue)) {
    rest.remove_suffix(kTrue.size());
    m.bytes = true;
  } else {
    return std::nullopt;
  }
  if (rest != "{}") {
    // The arguments sit one level inside the call, as in the full reading.
    auto args = parse_json(rest, 1);
    if (!args) return std::nullopt;
    m.args = std::move(*args);
  }
  m.command.assign(text.data() + from, to - from);
  return m;
}

// Reads the common large call, a text without escapes whose long strings
// are plain ASCII, without lexing those strings: the rest of the text, each
// long string replaced by a short stand-in, goes to the full parser. With no
// backslash in the text every quote opens or closes a string, so the stand-ins
// take exactly the places of the strings and the parser sees the same tokens.
// The longest string takes over the text's buffer instead of a copy. Any
// other text is declined and read by the full parser.
class QuickReader {
 public:
  QuickReader(std::string& text, std::size_t long_string) : text_(text), long_string_(long_string) {}

  std::optional<json> read() {
    const char* data = text_.data();
    const std::size_t size = text_.size();
    if (size < long_string_ || std::memchr(data, '\\', size)) return std::nullopt;
    std::string rest;
    std::size_t copied = 0;
    for (std::size_t at = 0;;) {
      const auto* open = static_cast<const char*>(std::memchr(data + at, '"', size - at));
      if (!open) break;
      const std::size_t from = static_cast<std::size_t>(open - data) + 1;
      const auto* close = static_cast<const char*>(std::memchr(data + from, '"', size - from));
      if (!close) break;  // left to the parser
      const std::size_t to = static_cast<std::size_t>(close - data);
      if (to - from >= long_string_) {
        if (!plain_ascii(data + from, to - from)) return std::nullopt;
        rest.append(data + copied, from - copied);
        // "\u0000" cannot begin any other string: the text has no escapes,
        // and a raw NUL is refused by the parser.
        rest += "\\u0000" + std::to_string(long_.size());
        long_.push_back({nullptr, from, to - from});
        copied = to;
      }
      at = to + 1;
    }
    if (long_.empty()) return std::nullopt;
    rest.append(data + copied, size - copied);
    auto root = parse_json(rest, 2);
    if (!root || !find_stand_ins(*root)) return std::nullopt;
    fill_long_strings();
    return std::move(*root);
  }

 private:
  struct Long {
    std::string* target;  // the stand-in's string, null when the value was dropped
    std::size_t offset, size;
  };

  // No byte below 0x20 or above 0x7F, eight bytes at a time.
  static bool plain_ascii(const char* p, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    const char* end = p + n;
    for (; end - p >= 8; p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (((w - kOnes * 0x20) & ~w & kHigh) || (w & kHigh)) return false;
    }
    for (; p < end; ++p)
      if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7F) return false;
    return true;
  }

  // Points each long string at its stand-in; a stand-in as a key declines.
  bool find_stand_ins(json& root) {
    std::vector<json*> stack{&root};
    while (!stack.empty()) {
      json* v = stack.back();
      stack.pop_back();
      if (v->is_string()) {
        auto& s = v->get_ref<std::string&>();
        if (s.empty() || s[0] != '\0') continue;
        const std::size_t index = std::stoul(s.substr(1));
        if (index >= long_.size() || long_[index].target) return false;
        long_[index].target = &s;
      } else if (v->is_object()) {
        for (auto it = v->begin(); it != v->end(); ++it) {
          if (!it.key().empty() && it.key()[0] == '\0') return false;
          stack.push_back(&it.value());
        }
      } else if (v->is_array()) {
        for (json& e : *v) stack.push_back(&e);
      }
    }
    return true;
  }

  void fill_long_strings() {
    Long* longest = nullptr;
    for (Long& l : long_)
      if (l.target && (!longest || l.size > longest->size)) longest = &l;
    for (Long& l : long_)
      if (l.target && &l != longest) l.target->assign(text_, l.offset, l.size);
    if (!longest) return;
    std::memmove(text_.data(), text_.data() + longest->offset, longest->size);
    text_.resize(longest->size);
    *longest->target = std::move(text_);
  }

  std::string& text_;
  const std::size_t long_string_;
  std::vector<Long> long_;
};

}  // namespace

Result<PageMessage> parse_page_message(std::string_view text) {
  if (std::optional<PageMessage> m = read_framed(text)) return std::move(*m);
  return parse_page_message(text.begin(), text.end());
}

Result<PageMessage> parse_held_page_message(std::string& text, std::size_t long_string) {
  if (std::optional<json> root = QuickReader(text, std::max<std::size_t>(long_string, 1)).read())
    return detail::take_message(*root);
  return parse_page_message(std::string_view(text));
}

}  // namespace buildloft::platform
