/*
 * Parses JSON text into a Node tree, and fills or writes records by walking their field tables.
 * parse_text checks the bytes and then lets the parser drive TreeBuilder, whose events grow the
 * tree. A Value over that tree, or over a parsed json, goes to read_record, which calls each
 * field's own read, so nested records come back through the same function. Failures travel up as
 * text, and the first one ends the read.
 */
#include "core/record.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/utf8.hpp"

namespace buildloft::record {

namespace {

// Raising the record limit past the general JSON limit stops the build here.
static_assert(kMaxRecordDepth <= kMaxJsonDepth);

std::string at_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const auto before = text.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto nl = before.rfind('\n');
  const auto column = nl == std::string_view::npos ? offset : offset - nl - 1;
  return fmt::format(" at line {} column {}", line, column);
}

// Builds a Node tree; keeps duplicate keys in document order.
class TreeBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  Node root;
  std::string error;

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool b) override { return scalar(json(b)); }
  bool number_integer(number_integer_t n) override { return scalar(json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return scalar(json(n)); }
  bool number_float(number_float_t d, const string_t&) override { return scalar(json(d)); }
  bool string(string_t& s) override { return scalar(json(std::move(s))); }
  bool binary(binary_t&) override { return scalar(json(nullptr)); }
  bool start_object(std::size_t) override { return open(Node::Shape::Object); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Shape::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    const std::string where = at_position(text_, position);
    const std::string what = ex.what();
    // Once the top-level value is complete, an error can only concern what follows it: in "1 2"
    // the 1 sets done_ and the 2 lands here.
    if (done_) {
      error = "trailing characters" + where;
    } else if (what.find("unexpected end of input") != std::string::npos) {
      error = "EOF while parsing a value" + where;
    } else if (ex.id == 406) {
      // 406 is the library's id for a number too large for a double, such as 1e999.
      error = "number out of range" + where;
    } else {
      // nlohmann's reason, after its "[json.exception...] parse error at line L, column C: ".
      auto start = what.find("parse error");
      // The search for ": " begins at "parse error", so nothing in the bracketed prefix can match.
      // A message without that form is kept whole.
      start = start == std::string::npos ? std::string::npos : what.find(": ", start);
      std::string reason = start == std::string::npos ? what : what.substr(start + 2);
      error = reason + where;
    }
    return false;
  }

 private:
  // Gives the slot for the next value: the root while no container is open, else a new last item
  // of the innermost one. An object takes the pending key in the same step, which keeps keys and
  // items parallel.
  Node& add() {
    if (stack_.empty()) return root;
    Node* top = stack_.back();
    if (top->shape == Node::Shape::Object) top->keys.push_back(std::move(key_));
    return top->items.emplace_back();
  }
  bool scalar(json v) {
    add().scalar = std::move(v);
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool open(Node::Shape shape) {
    // The 128th nested container still opens and the 129th is refused. Returning false stops the
    // parser, and `error` already holds the reason.
    if (stack_.size() >= kMaxRecordDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    Node& n = add();
    n.shape = shape;
    // Only the innermost open container grows, so pointers to the open
    // ones stay valid.
    stack_.push_back(&n);
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::string_view text_;
  std::vector<Node*> stack_;
  std::string key_;
  bool done_ = false;
};

// Recursion depth follows the tree's depth, which open() has capped for parsed text. Assigning
// through out[key] lets a later duplicate win: {"a":1,"a":2} gives a = 2.
json node_to_json(const Node& n) {
  switch (n.shape) {
    case Node::Shape::Scalar: return n.scalar;
    case Node::Shape::Array: {
      json out = json::array();
      for (const auto& item : n.items) out.push_back(node_to_json(item));
      return out;
    }
    case Node::Shape::Object: {
      json out = json::object();
      for (std::size_t i = 0; i < n.items.size(); ++i) out[n.keys[i]] = node_to_json(n.items[i]);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

Result<Node> parse_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  // The parser would skip a byte-order mark; a record file must not hold one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  TreeBuilder builder(text);
  bool held_nul = false;
  if (!sax_parse_json(text.begin(), text.end(), &builder, held_nul)) {
    // Asked before the builder's own error, so that a NUL is named as the cause. The + 1 turns its
    // index into a count of bytes read, as at_position expects.
    if (held_nul) return fail(std::string(kJsonHoldsNul) + at_position(text, text.find('\0') + 1));
    if (builder.error.empty()) builder.error = "invalid JSON";
    return fail(std::move(builder.error));
  }
  // The move is spelled out because returning a member of a local would copy the whole tree.
  return std::move(builder.root);
}

json Value::to_json() const { return node_ ? node_to_json(*node_) : *json_; }

namespace {
std::string describe(const Value& v) {
  if (const json* s = v.scalar()) return describe_unexpected(*s);
  return v.is_object() ? "map" : "sequence";
}
}  // namespace

std::string Value::invalid_type(std::string_view expected) const {
  return fmt::format("invalid type: {}, expected {}", describe(*this), expected);
}

std::string Value::invalid_value(std::string_view expected) const {
  return fmt::format("invalid value: {}, expected {}", describe(*this), expected);
}

// Invalid UTF-8 inside a string is written as the replacement character; the default handler would
// throw. Other non-ASCII text is not escaped.
std::string pretty_text(const ordered_json& v) { return v.dump(2, ' ', false, ordered_json::error_handler_t::replace); }

// Widening 0.1f directly would print as 0.10000000149011612. Going through the digits "0.1" gives
// the double 0.1, which prints as 0.1.
ordered_json Kind<float>::write(float f) {
  if (!std::isfinite(f)) return nullptr;
  // The float's shortest digits, held as the double they name.
  const std::string digits = fmt::format("{}", f);
  return std::strtod(digits.c_str(), nullptr);
}

namespace {

// Both callers handle an empty list themselves; three names give "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names) {
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  return expected;
}

}  // namespace

std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", text);
  return fmt::format("unknown variant `{}`, expected {}", text, expected_names(names));
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& names) {
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_names(names));
}

namespace detail {

// An object is matched by key, an array by position. `out` must point to the record type the specs
// were built for, and on failure it may be partly filled, so callers must discard it.
Status read_record(std::string_view name, const std::vector<FieldSpec>& fields, void* out, const Value& v,
                   bool deny_unknown) {
  if (v.is_object()) {
    // Serves twice: it catches a repeated key and later shows which fields need their missing
    // value. Only a parsed text can repeat a key, since a json object holds each key once.
    std::vector<bool> seen(fields.size(), false);
    auto r = v.each_member([&](std::string_view key, const Value& value) -> Status {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return fail(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        return fields[i].read(out, value);
      }
      if (!deny_unknown) return {};  // not a field: ignored, whatever it holds
      std::vector<std::string_view> names;
      for (const auto& f : fields) names.push_back(f.key);
      return fail(unknown_field(key, names));
    });
    if (!r) return r;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      if (fields[i].refuse_missing) return fail(fmt::format("missing field `{}`", fields[i].key));
      fields[i].fill_missing(out);
    }
    return {};
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < n) {
        if (auto r = fields[i].read(out, v.element(i)); !r) return r;
      } else if (fields[i].refuse_short) {
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, name, fields.size()));
      } else {
        fields[i].fill_short(out);
      }
    }
    // Surplus elements are refused only after the declared fields were read, so a bad field is
    // reported first. The wording depends on where the value came from.
    if (n > fields.size()) {
      if (v.from_text()) return fail("trailing characters");
      return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
    }
    return {};
  }
  return fail(v.invalid_type(fmt::format("struct {}", name)));
}

// ordered_json keeps insertion order, so the keys come out as declared.
ordered_json write_record(const std::vector<FieldSpec>& fields, const void* in) {
  ordered_json out = ordered_json::object();
  for (const auto& f : fields) out[f.key] = f.write(in);
  return out;
}

}  // namespace detail

}  // namespace buildloft::record
