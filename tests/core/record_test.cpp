/*
 * Checks how records are read from JSON and written back, with two sample structs whose schemas
 * tie each key to a member. Inputs go through from_text, which takes raw text, and nearly all in
 * the main table also through from_json, which takes a parsed value; show turns either result into
 * one string to compare. Objects are matched by key and arrays by position, with separate policies
 * for a missing key and for an array that ends early. Rules about the text itself, such as error
 * positions and NUL bytes, have a table of their own. The last two tests start from a record built
 * in code and check what is written.
 */
#include "core/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace buildloft;

namespace {

// The order matters: Variants<Role> lists the JSON names by position, so Shell, with value 1,
// pairs with "shell" at index 1.
enum class Role { MainAgent, Shell, Custom };

// The two policies of note differ: the object {"on":true} is accepted with note empty, while the
// array [true] is refused as having length 1 instead of 2.
struct Inner {
  bool on = false;
  std::optional<std::string> note;
  static const record::Schema<Inner>& schema() {
    // Built on the first call and shared by later ones, so the returned reference stays valid for
    // the rest of the run.
    static const record::Schema<Inner> s{"Inner",
                                         {record::field("on", &Inner::on, record::refuse, record::refuse),
                                          record::field("note", &Inner::note, record::nothing, record::refuse)}};
    return s;
  }
};

// One field of each kind and policy.
struct Outer {
  std::string name;
  std::optional<std::string> tag;
  // These initial values show only in an Outer built in code, which is why the writing test
  // expects port 0. When a record is read, a missing port takes 80 from the schema instead.
  std::uint16_t port = 0;
  float weight = 0;
  Inner inner;
  std::vector<Inner> list;
  std::vector<std::string> words;
  Role role = Role::Custom;
  std::int64_t offset = 0;
  double ratio = 0;
  json data;
  static const record::Schema<Outer>& schema() {
    using record::field, record::nothing, record::or_value, record::refuse;
    // The third argument says what a missing key gives, the fourth what an array gives when it
    // ends before the field. For ["n"], tag and port are filled in and weight then refuses, so the
    // error names length 3. An array that stops before port also stops before weight, so 81 never
    // reaches a result. For data, refuse concerns only absence: an explicit null is a value and is
    // accepted.
    static const record::Schema<Outer> s{
        "Outer",
        {field("name", &Outer::name, refuse, refuse), field("tag", &Outer::tag, nothing, nothing),
         field("port", &Outer::port, or_value(80), or_value(81)), field("weight", &Outer::weight, refuse, refuse),
         field("inner", &Outer::inner, refuse, refuse),
         field("list", &Outer::list, or_value(std::vector<Inner>{}), refuse),
         field("words", &Outer::words, or_value(std::vector<std::string>{"w"}), refuse),
         field("role", &Outer::role, or_value(Role::Custom), refuse), field("offset", &Outer::offset, or_value(-1), refuse),
         field("ratio", &Outer::ratio, or_value(0.5), refuse), field("data", &Outer::data, refuse, refuse)}};
    return s;
  }
};

// The prefix tells success from failure, and the dump holds all fields, so one string comparison
// covers the whole record.
std::string show(const Result<Outer>& r) { return r ? "ok " + record::to_json(*r).dump() : "error " + r.error(); }

}  // namespace

// Stands outside the unnamed namespace because a template can be specialized only from a namespace
// that encloses it.
template <>
struct buildloft::record::Variants<Role> {
  static constexpr std::array<std::string_view, 3> names{"mainAgent", "shell", "custom"};
};

TEST(Record, ReadsTextAndParsedValueByTheSameRules) {
  // What obj("") should read to: the absent keys appear with their defaults, and the integer
  // weight 1 comes back as 1.0 because the member is a float.
  const std::string minimal_out =
      R"({"name":"n","tag":null,"port":80,"weight":1.0,"inner":{"on":true,"note":null},"list":[],"words":["w"],)"
      R"("role":"custom","offset":-1,"ratio":0.5,"data":null})";
  // The base holds just the four keys that are refused when missing: name, weight, inner and data.
  // Since `more` is put after them, it must be empty or begin with a comma.
  auto obj = [](std::string more) {
    return R"({"name":"n","weight":1,"inner":{"on":true},"data":null)" + more + "}";
  };
  // One element per field in schema order, with the nested records in array form too: [false,"x"]
  // fills on and then note. The case with one element too many swaps the closing bracket for
  // ",1]", which makes 12.
  const std::string full_array =
      R"(["n","t",8080,0.62,[false,"x"],[[true,null]],["a","b"],"shell",-5,2.5,{"k":[1]}])";
  struct Case {
    std::string what;
    std::string input;
    std::string from_text;
    std::string from_value = "same";  // "skip": json::parse cannot show the case
  };
  // Inputs such as {"name":null} also lack required keys, yet report the bad value: it ends the
  // reading before missing keys are looked for. A repeated key is an error in text, but
  // json::parse keeps the last one, so the parsed path expects the name "m", made by replacing the
  // character at index 9 of minimal_out.
  const Case cases[] = {
      {"minimal object: defaults for missing keys", obj(""), "ok " + minimal_out},
      {"every field given",
       R"({"name":"n","tag":"t","port":8080,"weight":0.62,"inner":{"on":false,"note":"x"},"list":[{"on":true}],)"
       R"("words":["a","b"],"role":"shell","offset":-5,"ratio":2.5,"data":{"k":[1]}})",
       R"(ok {"name":"n","tag":"t","port":8080,"weight":0.62,"inner":{"on":false,"note":"x"},"list":[{"on":true,"note":null}],)"
       R"("words":["a","b"],"role":"shell","offset":-5,"ratio":2.5,"data":{"k":[1]}})"},
      {"array form by position", full_array,
       R"(ok {"name":"n","tag":"t","port":8080,"weight":0.62,"inner":{"on":false,"note":"x"},"list":[{"on":true,"note":null}],)"
       R"("words":["a","b"],"role":"shell","offset":-5,"ratio":2.5,"data":{"k":[1]}})"},
      {"missing required key", R"({"weight":1,"inner":{"on":true},"data":1})", "error missing field `name`"},
      {"first missing in declared order", R"({"data":1})", "error missing field `name`"},
      {"missing nested key", R"({"name":"n","weight":1,"inner":{},"data":1})", "error missing field `on`"},
      {"raw json: null accepted, missing refused", R"({"name":"n","weight":1,"inner":{"on":true}})",
       "error missing field `data`"},
      {"null for an optional", obj(R"(,"tag":null)"), "ok " + minimal_out},
      {"null for a text", R"({"name":null})", "error invalid type: null, expected a string"},
      {"integer for a text", R"({"name":5})", "error invalid type: integer `5`, expected a string"},
      {"text for a boolean", R"({"name":"n","inner":{"on":"true"}})",
       R"(error invalid type: string "true", expected a boolean)"},
      {"integer too large", obj(R"(,"port":70000)"), "error invalid value: integer `70000`, expected u16"},
      {"negative for unsigned", obj(R"(,"port":-1)"), "error invalid value: integer `-1`, expected u16"},
      {"fraction for an integer", obj(R"(,"port":1.5)"), "error invalid type: floating point `1.5`, expected u16"},
      {"text for a float", R"({"name":"n","weight":"1"})", R"(error invalid type: string "1", expected f32)"},
      {"text for a double", obj(R"(,"ratio":true)"), "error invalid type: boolean `true`, expected f64"},
      {"object for a list", obj(R"(,"list":{})"), "error invalid type: map, expected a sequence"},
      {"bad element of a list", obj(R"(,"list":[{"on":1}])"), "error invalid type: integer `1`, expected a boolean"},
      {"number in a list of texts", obj(R"(,"words":["a",2])"), "error invalid type: integer `2`, expected a string"},
      {"unknown enum text", obj(R"(,"role":"Shell")"),
       "error unknown variant `Shell`, expected one of `mainAgent`, `shell`, `custom`"},
      {"null for a nested record", R"({"name":"n","weight":1,"inner":null,"data":null})",
       "error invalid type: null, expected struct Inner"},
      {"not an object or array", "5", "error invalid type: integer `5`, expected struct Outer"},
      {"a text", R"("x")", R"(error invalid type: string "x", expected struct Outer)"},
      {"null", "null", "error invalid type: null, expected struct Outer"},
      {"unknown keys ignored whatever they hold", obj(R"(,"Name":5,"extra":{"a":[1,{"b":null}]},"more":[[]])"),
       "ok " + minimal_out},
      {"duplicate field", obj(R"(,"name":"m")"), "error duplicate field `name`",
       "ok " + std::string(minimal_out).replace(9, 1, "m")},
      {"duplicate nested field", R"({"name":"n","weight":1,"inner":{"on":true,"on":false},"data":null})",
       "error duplicate field `on`", "skip"},
      {"duplicate field in an element of a list", obj(R"(,"list":[{"on":true},{"on":true,"note":null,"on":true}])"),
       "error duplicate field `on`", "skip"},
      {"duplicate unknown key", obj(R"(,"x":1,"x":2)"), "ok " + minimal_out},
      {"array ends before a refused field", R"(["n"])", "error invalid length 3, expected struct Outer with 11 elements"},
      {"array ends before a defaulted field", R"(["n","t"])",
       "error invalid length 3, expected struct Outer with 11 elements"},
      {"empty array", "[]", "error invalid length 0, expected struct Outer with 11 elements"},
      {"nested array too short", R"(["n",null,1,1,[true]])", "error invalid length 1, expected struct Inner with 2 elements"},
      {"array with one element too many", full_array.substr(0, full_array.size() - 1) + ",1]", "error trailing characters",
       "error invalid length 12, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(record::from_text<Outer>(c.input)), c.from_text) << c.what;
    // json::parse throws on bad syntax, so inputs that are not skipped must be well-formed JSON
    // even where the record is refused.
    if (c.from_value != "skip")
      EXPECT_EQ(show(record::from_json<Outer>(json::parse(c.input))), c.from_value == "same" ? c.from_text : c.from_value)
          << c.what;
  }
}

TEST(Record, TextRules) {
  // This text is 55 bytes long, which fixes the columns below: a NUL right after it is at column
  // 56, and an x after one space at column 57. Its first 20 bytes end with the key "weight", hence
  // the error at column 20.
  const std::string good = R"({"name":"n","weight":1,"inner":{"on":true},"data":null})";
  // Raw NUL bytes need strings built with an explicit length, since a bare literal would end at
  // the first NUL. The 200 brackets sit under an unknown key, so ignored values are still held to
  // the nesting limit. The escaped NUL passes because the text has six ordinary characters there.
  const struct {
    std::string what;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"white space around", " \n\t" + good + " \r\n", ""},
      {"byte-order mark", "\xEF\xBB\xBF" + good, "expected value at line 1 column 1"},
      {"trailing characters", good + " x", "trailing characters at line 1 column 57"},
      {"a second value", good + "\n{}", "trailing characters at line 2 column 1"},
      {"truncated", good.substr(0, 20), "EOF while parsing a value at line 1 column 20"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"not UTF-8", "{\"name\":\"\xC3(\"}", "stream did not contain valid UTF-8"},
      {"number out of range", R"({"name":"n","ratio":1e400})", "number out of range at line 1 column 25"},
      {"nested too deep", R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded"},
      // The parser would stop at a raw NUL and take the text before it.
      {"NUL after the value", good + std::string("\0", 1), "JSON text holds a NUL byte at line 1 column 56"},
      {"NUL then more", good + std::string("\0,{}", 4), "JSON text holds a NUL byte at line 1 column 56"},
      {"NUL inside", R"({"name":"n")" + std::string("\0", 1) + "}", "JSON text holds a NUL byte at line 1 column 12"},
      {"NUL in a string", std::string("{\"name\":\"n\0\"}", 14), "JSON text holds a NUL byte at line 1 column 11"},
      {"NUL on line 2", good + "\n" + std::string("\0", 1), "JSON text holds a NUL byte at line 2 column 1"},
      {"escaped NUL", R"({"name":"n\u0000","weight":1,"inner":{"on":true},"data":null})", ""},
  };
  for (const auto& c : cases) {
    auto r = record::from_text<Outer>(c.text);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.what;
  }
  // Other syntax errors carry the parser's reason and the position.
  auto r = record::from_text<Outer>(R"({"name" "n"})");
  ASSERT_FALSE(r);
  // Looks for the position alone, so the test does not depend on the parser's wording.
  EXPECT_NE(r.error().find("at line 1 column"), std::string::npos) << r.error();
}

TEST(Record, WritesEveryKeyInDeclaredOrder) {
  Outer o;
  o.name = "n";
  o.weight = 1;
  o.list = {Inner{true, "x"}};
  EXPECT_EQ(record::pretty_text(record::to_json(o)),
            "{\n  \"name\": \"n\",\n  \"tag\": null,\n  \"port\": 0,\n  \"weight\": 1.0,\n  \"inner\": {\n    \"on\": false,\n"
            "    \"note\": null\n  },\n  \"list\": [\n    {\n      \"on\": true,\n      \"note\": \"x\"\n    }\n  ],\n"
            "  \"words\": [],\n  \"role\": \"custom\",\n  \"offset\": 0,\n  \"ratio\": 0.0,\n  \"data\": null\n}");
  // Floats: the shortest digits that read back as the same float; not finite: null.
  for (auto [f, text] : {std::pair{0.62f, "0.62"}, {1.0f, "1.0"}, {0.1f, "0.1"}, {3.4028235e38f, "3.4028235e+38"},
                         {std::numeric_limits<float>::infinity(), "null"}})
    EXPECT_EQ(record::to_json(f).dump(), text);
}

TEST(Record, LargeTextRoundTrips) {
  Outer o;
  o.name = std::string(10 * 1024 * 1024, 'z');
  // The quote and the line break must be escaped on writing and restored on reading, so the text
  // is longer than the name it carries.
  o.name[5] = '"';
  o.name[6] = '\n';
  o.words = {"\xE2\x82\xAC"};
  const std::string text = record::pretty_text(record::to_json(o));
  auto back = record::from_text<Outer>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->name, o.name);
  EXPECT_EQ(back->words, o.words);
  // Writing the record again covers the fields not compared one by one, such as data, whose null
  // has to be read back as a value.
  EXPECT_EQ(record::pretty_text(record::to_json(*back)), text);
}
