#pragma once
// Strict JSON records. A record type lists its fields once, in declared
// order: key, member (whose type gives the JSON kind), what an object
// without the key gives and what an array that ends before the field gives.
// Records are read by the same rules from a JSON text and from a parsed
// value, and written with every key in declared order.
//
//   struct Pane {
//     std::string id;
//     std::optional<std::string> command;
//     static const record::Schema<Pane>& schema() {
//       static const record::Schema<Pane> s{"Pane", {
//           record::field("id", &Pane::id, record::refuse, record::refuse),
//           record::field("command", &Pane::command, record::nothing, record::nothing)}};
//       return s;
//     }
//   };
//   record::from_text<std::vector<Pane>>(text); record::to_json(pane);
//
// Kinds: std::string, bool, integers, double, float, json (any value, null
// included), std::optional<K> (null gives nothing), std::vector<K>, records
// (types with schema()), and text enums (Variants<E> specialised).
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::record {

// A JSON text parsed with every object member kept, in document order and
// with duplicate keys, so that records can refuse a field given twice.
struct Node {
  enum class Shape : std::uint8_t { Scalar, Object, Array };
  Shape shape = Shape::Scalar;
  json scalar;                    // Scalar: null, boolean, number or string
  std::vector<std::string> keys;  // Object: member keys, parallel to items
  std::vector<Node> items;        // Object values or Array elements
};

// How deep a record's text may nest: records nest far less than any JSON the
// program takes in.
inline constexpr std::size_t kMaxRecordDepth = 128;

// One JSON text: valid UTF-8, no byte-order mark, at most kMaxRecordDepth
// levels deep, nothing but white space after the value.
Result<Node> parse_text(std::string_view text);

// A value being read: a parsed json value or a node of a parsed text.
class Value {
 public:
  explicit Value(const json& v) : json_(&v) {}
  explicit Value(const Node& n) : node_(&n) {}

  bool from_text() const { return node_ != nullptr; }
  bool is_object() const { return node_ ? node_->shape == Node::Shape::Object : json_->is_object(); }
  bool is_array() const { return node_ ? node_->shape == Node::Shape::Array : json_->is_array(); }
  bool is_null() const { return scalar() && scalar()->is_null(); }
  // The value itself when it is neither object nor array.
  const json* scalar() const {
    if (node_) return node_->shape == Node::Shape::Scalar ? &node_->scalar : nullptr;
    return json_->is_structured() ? nullptr : json_;
  }
  // Elements of an array or members of an object.
  std::size_t size() const { return node_ ? node_->items.size() : json_->size(); }
  Value element(std::size_t i) const { return node_ ? Value(node_->items[i]) : Value((*json_)[i]); }
  // Calls f(key, value) for each member (document order; key order for a
  // parsed value) until it fails.
  template <class F>
  Status each_member(F&& f) const {
    if (node_) {
      for (std::size_t i = 0; i < node_->items.size(); ++i)
        if (auto r = f(std::string_view(node_->keys[i]), Value(node_->items[i])); !r) return r;
    } else {
      for (const auto& [k, v] : json_->items())
        if (auto r = f(std::string_view(k), Value(v)); !r) return r;
    }
    return {};
  }
  // A copy as a json value (a key given twice keeps its last value).
  json to_json() const;

  // "invalid type: <what this is>, expected <expected>"
  std::string invalid_type(std::string_view expected) const;
  std::string invalid_value(std::string_view expected) const;

 private:
  const json* json_ = nullptr;
  const Node* node_ = nullptr;
};

// How a kind reads and writes; specialised below.
template <class K>
struct Kind;

// A text enumeration: specialise with `names`, the texts of the enumerators
// 0, 1, ... in order.
template <class E>
struct Variants;

template <class T>
concept Record = requires { T::schema(); };
template <class E>
concept TextEnum = std::is_enum_v<E> && requires { Variants<E>::names; };

// ---- field policies ----

struct Refuse {};
inline constexpr Refuse refuse{};
// Nothing: an optional's empty value.
struct Nothing {};
inline constexpr Nothing nothing{};
template <class V>
struct Or {
  V value;
};
template <class V>
Or<std::decay_t<V>> or_value(V&& v) {
  return {std::forward<V>(v)};
}

// A field with its type erased; built by field().
struct FieldSpec {
  std::string key;
  bool refuse_missing = false;  // object without the key
  bool refuse_short = false;    // array that ends before the field
  std::function<Status(void*, const Value&)> read;
  std::function<void(void*)> fill_missing;
  std::function<void(void*)> fill_short;
  std::function<ordered_json(const void*)> write;
};

template <class T>
struct Schema {
  std::string name;  // in "struct <name>"
  std::vector<FieldSpec> fields;
  // An object member that is no field is refused instead of ignored.
  bool deny_unknown = false;
};

namespace detail {

template <class T, class M, class P>
std::pair<bool, std::function<void(void*)>> policy(M T::*member, P p) {
  if constexpr (std::is_same_v<P, Refuse>) {
    return {true, {}};
  } else if constexpr (std::is_same_v<P, Nothing>) {
    return {false, [member](void* r) { static_cast<T*>(r)->*member = M{}; }};
  } else {
    return {false, [member, v = std::move(p.value)](void* r) { static_cast<T*>(r)->*member = v; }};
  }
}

// Reads an object or array into a record whose fields are `fields`.
Status read_record(std::string_view name, const std::vector<FieldSpec>& fields, void* out, const Value& v,
                   bool deny_unknown = false);
ordered_json write_record(const std::vector<FieldSpec>& fields, const void* in);

template <class>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;

}  // namespace detail

template <class T, class M, class OnMissing, class OnShort>
FieldSpec field(std::string key, M T::*member, OnMissing on_missing, OnShort on_short) {
  static_assert(!std::is_same_v<OnMissing, Nothing> || detail::is_optional<M>, "`nothing` is for optional fields");
  static_assert(!std::is_same_v<OnShort, Nothing> || detail::is_optional<M>, "`nothing` is for optional fields");
  FieldSpec f;
  f.key = std::move(key);
  std::tie(f.refuse_missing, f.fill_missing) = detail::policy(member, std::move(on_missing));
  std::tie(f.refuse_short, f.fill_short) = detail::policy(member, std::move(on_short));
  f.read = [member](void* r, const Value& v) -> Status {
    auto x = Kind<M>::read(v);
    if (!x) return fail(std::move(x.error()));
    static_cast<T*>(r)->*member = std::move(*x);
    return {};
  };
  f.write = [member](const void* r) { return Kind<M>::write(static_cast<const T*>(r)->*member); };
  return f;
}

// ---- entry points ----

template <class X>
Result<X> from_json(const json& v) {
  return Kind<X>::read(Value(v));
}

template <class X>
Result<X> from_text(std::string_view text) {
  auto tree = parse_text(text);
  if (!tree) return fail(std::move(tree.error()));
  return Kind<X>::read(Value(*tree));
}

template <class X>
ordered_json to_json(const X& x) {
  return Kind<X>::write(x);
}

// Indented by two spaces, ": " between key and value, no final line break.
std::string pretty_text(const ordered_json& v);

// ---- kinds ----

template <>
struct Kind<std::string> {
  static Result<std::string> read(const Value& v) {
    const json* s = v.scalar();
    if (!s || !s->is_string()) return fail(v.invalid_type("a string"));
    return s->get<std::string>();
  }
  static ordered_json write(const std::string& s) { return s; }
};

template <>
struct Kind<bool> {
  static Result<bool> read(const Value& v) {
    const json* s = v.scalar();
    if (!s || !s->is_boolean()) return fail(v.invalid_type("a boolean"));
    return s->get<bool>();
  }
  static ordered_json write(bool b) { return b; }
};

template <std::integral I>
struct Kind<I> {
  static std::string expected() { return fmt::format("{}{}", std::is_signed_v<I> ? 'i' : 'u', sizeof(I) * 8); }
  static Result<I> read(const Value& v) {
    const json* s = v.scalar();
    if (!s || !s->is_number_integer()) return fail(v.invalid_type(expected()));
    if (s->is_number_unsigned()) {
      const auto n = s->get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return fail(v.invalid_value(expected()));
      return static_cast<I>(n);
    }
    const auto n = s->get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())))
      return fail(v.invalid_value(expected()));
    return static_cast<I>(n);
  }
  static ordered_json write(I n) { return n; }
};

template <>
struct Kind<double> {
  static Result<double> read(const Value& v) {
    const json* s = v.scalar();
    if (!s || !s->is_number()) return fail(v.invalid_type("f64"));
    return s->get<double>();
  }
  // Not finite: null.
  static ordered_json write(double d) { return std::isfinite(d) ? ordered_json(d) : ordered_json(nullptr); }
};

// Read as a double, then rounded; written as the shortest decimal that
// reads back as the same float (1 as 1.0); not finite: null.
template <>
struct Kind<float> {
  static Result<float> read(const Value& v) {
    const json* s = v.scalar();
    if (!s || !s->is_number()) return fail(v.invalid_type("f32"));
    return static_cast<float>(s->get<double>());
  }
  static ordered_json write(float f);
};

// Any JSON value, null included.
template <>
struct Kind<json> {
  static Result<json> read(const Value& v) { return v.to_json(); }
  static ordered_json write(const json& j) { return ordered_json(j); }
};

template <class K>
struct Kind<std::optional<K>> {
  static Result<std::optional<K>> read(const Value& v) {
    if (v.is_null()) return std::optional<K>{};
    auto x = Kind<K>::read(v);
    if (!x) return fail(std::move(x.error()));
    return std::optional<K>(std::move(*x));
  }
  static ordered_json write(const std::optional<K>& x) { return x ? Kind<K>::write(*x) : ordered_json(nullptr); }
};

template <class K>
struct Kind<std::vector<K>> {
  static Result<std::vector<K>> read(const Value& v) {
    if (!v.is_array()) return fail(v.invalid_type("a sequence"));
    std::vector<K> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto x = Kind<K>::read(v.element(i));
      if (!x) return fail(std::move(x.error()));
      out.push_back(std::move(*x));
    }
    return out;
  }
  static ordered_json write(const std::vector<K>& xs) {
    ordered_json out = ordered_json::array();
    for (const auto& x : xs) out.push_back(Kind<K>::write(x));
    return out;
  }
};

template <Record T>
struct Kind<T> {
  static Result<T> read(const Value& v) {
    T out{};
    const auto& s = T::schema();
    if (auto r = detail::read_record(s.name, s.fields, &out, v, s.deny_unknown); !r)
      return fail(std::move(r.error()));
    return out;
  }
  static ordered_json write(const T& x) { return detail::write_record(T::schema().fields, &x); }
};

// "unknown variant `x`, expected one of `a`, `b`" and the like.
std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& names);
// "unknown field `x`, expected one of `a`, `b`" and the like.
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& names);

template <TextEnum E>
struct Kind<E> {
  static Result<E> read(const Value& v) {
    const json* s = v.scalar();
    if (!s || !s->is_string()) return fail(v.invalid_type("string or map"));
    const auto& text = s->get_ref<const std::string&>();
    const auto& names = Variants<E>::names;
    for (std::size_t i = 0; i < std::size(names); ++i)
      if (names[i] == text) return static_cast<E>(i);
    return fail(unknown_variant(text, std::vector<std::string_view>(std::begin(names), std::end(names))));
  }
  static ordered_json write(E e) { return std::string(Variants<E>::names[static_cast<std::size_t>(e)]); }
};

}  // namespace buildloft::record
