// Arbitrary bytes as the JSON arguments of a page call, decoded by the
// command table for commands that cover every argument kind. Every answer must
// be the command's result or an invalid-argument text naming a declared key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command/table.hpp"
#include "app/shell.hpp"
#include "platform/page_message.hpp"
#include "support/json_identical.hpp"
#include "support/test_app.hpp"

using namespace buildloft;
using command::Answer;
using command::Context;

namespace {

struct Size {
  std::uint16_t cols = 0;
  std::optional<std::string> title;
  static Result<Size> from_json(const json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "struct Size"));
    Size s;
    std::string error;
    std::optional<std::uint16_t> cols;
    std::optional<std::optional<std::string>> title;
    if (!command::read_argument<command::arg::U16>(v, false, "size", "cols", cols, error)) return fail(error);
    if (!command::read_argument<command::arg::OptText>(v, false, "size", "title", title, error)) return fail(error);
    s.cols = *cols;
    s.title = *title;
    return s;
  }
};

const std::vector<std::string> kProbeKeys = {"path", "cliPath", "refresh", "index", "limit", "cols", "data"};

struct Harness : testing::TestApp {

  Harness() {
    app::register_shell_commands(table, context);
    buildloft::testing::register_probe_command(table);
    table.async<command::arg::Text, command::arg::Record<Size>>(
        "probe_record", "Probe task failed: ", {"id", "size"},
        [](Context&, std::string id, Size s) -> Answer {
          json out{{"id", id}, {"cols", s.cols}};
          if (s.title) out["title"] = *s.title;
          return out;
        });
  }
};

Harness* harness = nullptr;

[[noreturn]] void finding(const std::string& what, const std::string& command, const json& args,
                          const Answer& answer) {
  std::fprintf(stderr, "%s\ncommand: %s\nargs: %s\nanswer: %s\n", what.c_str(), command.c_str(),
               args.dump(-1, ' ', true, json::error_handler_t::replace).c_str(),
               answer ? answer->dump(-1, ' ', true, json::error_handler_t::replace).c_str()
                      : answer.error().c_str());
  std::abort();
}

Answer run(const std::string& command, const json& args, bool bytes) {
  platform::Call call;
  call.command = command;
  call.args = args;
  call.bytes_payload = bytes;
  call.caller = {"main", "buildloft://localhost/index.html"};
  Answer answer = harness->table.run_now(call);
  // The reply is serialised for the page; it must not throw.
  if (answer) (void)answer->dump(-1, ' ', false, json::error_handler_t::replace);
  return answer;
}

void expect_refusal(const std::string& command, const json& args, const Answer& answer,
                    const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    const std::string prefix = "invalid args `" + key + "` for command `" + command + "`: ";
    if (answer.error().starts_with(prefix) && answer.error().size() > prefix.size()) return;
  }
  finding("refusal is not an invalid-argument text", command, args, answer);
}

// A decoded value must be the value that was sent.
void expect_echo(const json& args, const Answer& answer) {
  for (const auto& key : kProbeKeys) {
    const bool sent = args.is_object() && args.contains(key) && (!args[key].is_null() || key == "data");
    const bool got = answer->contains(key);
    if (sent != got || (sent && (*answer)[key] != args[key]))
      finding("decoded value differs for key " + key, "probe_arguments", args, answer);
  }
}

void probe(const json& args) {
  auto a = run("probe_arguments", args, false);
  if (a)
    expect_echo(args, a);
  else
    expect_refusal("probe_arguments", args, a, kProbeKeys);

  auto bytes = run("probe_arguments", args, true);
  if (bytes) finding("bytes payload accepted", "probe_arguments", args, bytes);
  expect_refusal("probe_arguments", args, bytes, {"path"});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A relative root is refused: nothing is logged anywhere.
  ::setenv("QUORLENIX_BUILDLOFT_RUNTIME_ROOT", "no-runtime-root", 0);
  harness = new Harness();
  return 0;
}

// A call's text read the quick ways (the bridge's framing, a held large
// text) reads as the full parser reads it.
void compare_readings(std::string_view text) {
  const auto full = platform::parse_page_message(text.begin(), text.end());
  std::string held(text);
  const std::string shown(text.substr(0, 400));
  // Every string counts as long: the quick reading is taken wherever it can be.
  for (const auto& quick : {platform::parse_page_message(text), platform::parse_held_page_message(held, 1)}) {
    if (full.has_value() != quick.has_value() || (!full && full.error() != quick.error())) {
      std::fprintf(stderr, "the readings differ in outcome\ntext: %s\nfull: %s\nquick: %s\n", shown.c_str(),
                   full ? "read" : full.error().c_str(), quick ? "read" : quick.error().c_str());
      std::abort();
    }
    if (full && (full->command != quick->command || full->bytes != quick->bytes ||
                 !buildloft::testing::identical(full->args, quick->args))) {
      std::fprintf(stderr, "the readings differ\ntext: %s\n", shown.c_str());
      std::abort();
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare_readings(text);
  // The text as a call's arguments, read every way, also in the bridge's framing.
  compare_readings(R"({"cmd":"c","args":)" + std::string(text) + "}");
  compare_readings(R"({"cmd":"c","args":)" + std::string(text) + R"(,"bytes":false})");

  // Parsed as the page bridge parses a call: nothing nested too deeply.
  auto parsed = parse_json(text);
  if (!parsed) return 0;
  const json value = std::move(*parsed);

  // The text as the whole argument object.
  probe(value);
  for (const char* command : {"platform", "app_version"}) {
    auto a = run(command, value, false);
    if (!a || !a->is_string()) finding("shell command failed", command, value, a);
  }
  auto r = run("probe_record", value, false);
  if (!r) expect_refusal("probe_record", value, r, {"id", "size"});

  // The value in each argument's place of an otherwise valid call.
  const json valid{{"path", "/p"}, {"index", 1u}, {"cols", 1u}, {"data", nullptr}};
  for (const auto& key : kProbeKeys) {
    json args = valid;
    args[key] = value;
    probe(args);
  }
  auto rec = run("probe_record", json{{"id", "x"}, {"size", value}}, false);
  if (!rec) expect_refusal("probe_record", value, rec, {"size"});
  return 0;
}
