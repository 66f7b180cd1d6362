/*
 * Runs the command table against a fake shell, from argument decoding and access checks to
 * queueing, thrown faults, the folder picker and shutdown. Calls take one of two paths: run_now
 * returns the answer directly and needs no open table, while ask goes through handle and yields a
 * future that stays pending until open has been called. Tests add their own commands and steps
 * before open. Where a test needs a command caught in mid-run, the command sets one promise on
 * entry and then blocks on a second one that the test fulfils.
 */
#include "command/table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/shell.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_app.hpp"
#include "support/user_folders.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using command::Answer;
using command::Context;
using buildloft::testing::show;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A small record for the Record argument kind. from_json returns the value or the bare reason, and
// the table puts the key and command name in front of that reason.
struct Size {
  std::uint64_t cols = 0;
  static Result<Size> from_json(const json& v) {
    // This test has to come first: contains is false for a null, which would then be reported as a
    // missing field instead of a wrong type.
    if (!v.is_object()) return fail(invalid_type(v, "struct Size"));
    if (!v.contains("cols")) return fail("missing field `cols`");
    // Reading through Whole gives the field the same number rules as a plain argument. Other
    // fields are ignored, so {"cols":7,"rows":1} reads as 7.
    auto r = command::arg::Whole::read(v["cols"]);
    if (!r) return fail(r.error());
    return Size{*r};
  }
};

// An application on the fake shell with the shell's commands and a few probes.
struct Fixture : buildloft::testing::TestApp {
  // root is a reference into scratch, so scratch must stay declared before it.
  buildloft::testing::ScratchRuntimeRoot scratch{"command_table"};
  fs::path& root = scratch.root;
  // record_order appends to order on whichever thread runs the command while the test reads it
  // from its own, so both sides take this lock.
  std::mutex order_mutex;
  std::vector<std::uint64_t> order;

  Fixture() {

    app::register_shell_commands(table, context);
    app::register_builtins(table, context);
    // Echoes its argument, so a test can compare what the handler received with what was sent.
    table.sync<command::arg::Text>("path_exists", {"path"},
                                    [](Context&, std::string path) -> Answer { return path; });
    buildloft::testing::register_probe_command(table);
    table.sync<command::arg::Record<Size>>("probe_record", {"size"},
                                            [](Context&, Size s) -> Answer { return s.cols; });
    table.sync<command::arg::Whole>("record_order", {"n"}, [this](Context&, std::uint64_t n) -> Answer {
      std::lock_guard lock(order_mutex);
      order.push_back(n);
      return n;
    });
    table.async<command::arg::Text>("probe_async", "Probe task failed: ", {"path"},
                                     [](Context&, std::string path) -> Answer { return path; });
    table.sync<>("throw_sync", {}, [](Context&) -> Answer { throw std::runtime_error("disk on fire"); });
    // An int is not a std::exception and has no what(), so this covers the path where no cause can
    // be reported.
    table.sync<>("throw_unknown_sync", {}, [](Context&) -> Answer { throw 42; });
    // This command and the next throw the same exception. The failure text ending in ": " gets the
    // cause appended, while the one without it is answered as it stands.
    table.async<>("throw_async_cause", "Probe task failed: ", {},
                       [](Context&) -> Answer { throw std::runtime_error("disk on fire"); });
    table.async<>("throw_async_plain", "Probe task failed", {},
                       [](Context&) -> Answer { throw std::runtime_error("disk on fire"); });
  }

  // The default caller is main on a program page, which the access rules accept, so a test names a
  // caller only when access is what it checks.
  static platform::Call call(std::string command, json args = json::object(), bool bytes = false,
                             platform::Caller caller = {"main", "buildloft://localhost/index.html"}) {
    platform::Call c;
    c.command = std::move(command);
    c.args = std::move(args);
    c.bytes_payload = bytes;
    c.caller = std::move(caller);
    return c;
  }

  // Sends a call through the page entry; the future holds its one answer.
  std::future<Answer> ask(platform::Call c) {
    // The reply closure shares ownership of the promise. If the table drops a call without
    // answering, the last owner goes away and get() throws std::future_error, which the shutdown
    // test relies on. A second answer to one call would make set_value throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    c.reply = [promise](Answer a) { promise->set_value(std::move(a)); };
    table.handle(std::move(c));
    return future;
  }

  static Answer answer(std::future<Answer>& f) {
    // The limit turns a lost answer into a readable failure instead of a hanging run. get()
    // empties the future, so this can be called once per future.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("<no answer>");
    return f.get();
  }

  std::string log_text() { return buildloft::testing::read_bytes(root / "logs" / "buildloft.log"); }
};

}  // namespace

TEST(CommandTable, ArgumentKinds) {
  Fixture f;
  // Builds the frame that argument refusals share, so the rows spell out only the key, the command
  // and the reason.
  auto bad = [](std::string key, std::string command, std::string reason) -> Answer {
    return fail("invalid args `" + key + "` for command `" + command + "`: " + reason);
  };
  auto good = [](const char* text) -> Answer { return json::parse(text); };
  const char* base = R"("path":"/p","index":3,"cols":80,"data":{"a":[1]})";
  // Appends keys after the base ones. When a key is repeated the parser keeps the last value, so
  // the "all present" row arrives with index 18446744073709551615 and not 3.
  auto with = [base](const char* more) { return std::string("{") + base + more + "}"; };

  struct Case {
    std::string what;
    std::string command;
    std::string args;  // JSON text, as the page channel parses it
    bool bytes;
    Answer expected;
  };
  // An optional argument treats null as missing, but a required JSON value accepts null as its
  // value. A whole number out of range is an invalid value, while 3.0 is an invalid type although
  // it has no fraction. For cols the edge lies between 65535 and 65536. Decoding stops at the
  // first bad key in declared order: with cols 70000 and index -1 the refusal names index.
  // Commands without arguments ignore whatever is sent, even a bytes payload.
  const std::vector<Case> cases = {
      {"missing required key", "path_exists", "{}", false,
       bad("path", "path_exists", "command path_exists missing required key path")},
      {"number for text", "path_exists", R"({"path":5})", false,
       bad("path", "path_exists", "invalid type: integer `5`, expected a string")},
      {"null for text", "path_exists", R"({"path":null})", false,
       bad("path", "path_exists", "invalid type: null, expected a string")},
      {"object for text", "path_exists", R"({"path":{"x":1}})", false,
       bad("path", "path_exists", "invalid type: map, expected a string")},
      {"array for text", "path_exists", R"({"path":["x"]})", false,
       bad("path", "path_exists", "invalid type: sequence, expected a string")},
      {"args an array", "path_exists", R"(["/p"])", false,
       bad("path", "path_exists", "command path_exists missing required key path")},
      {"args a string", "path_exists", R"("/p")", false,
       bad("path", "path_exists", "command path_exists missing required key path")},
      {"args null", "path_exists", "null", false,
       bad("path", "path_exists", "command path_exists missing required key path")},
      {"bytes payload", "path_exists", "{}", true,
       bad("path", "path_exists",
           "command path_exists expected a value for key path but the IPC call used a bytes payload")},
      {"unknown keys ignored", "path_exists", R"({"path":"/x","Path":1,"path ":2,"extra":null})", false,
       good(R"("/x")")},
      {"keys compared exactly", "path_exists", R"({"Path":"/x"})", false,
       bad("path", "path_exists", "command path_exists missing required key path")},
      {"NUL bytes arrive intact", "path_exists", R"({"path":"a\u0000b\u0000"})", false,
       good(R"("a\u0000b\u0000")")},

      {"all present", "probe_arguments",
       with(R"(,"cliPath":"/bin/q","refresh":false,"limit":0,"index":18446744073709551615,"cols":65535)"), false,
       good(R"({"path":"/p","cliPath":"/bin/q","refresh":false,"index":18446744073709551615,"limit":0,
                "cols":65535,"data":{"a":[1]}})")},
      {"optionals missing", "probe_arguments", with(""), false,
       good(R"({"path":"/p","index":3,"cols":80,"data":{"a":[1]}})")},
      {"optionals null are missing", "probe_arguments", with(R"(,"cliPath":null,"refresh":null,"limit":null)"),
       false, good(R"({"path":"/p","index":3,"cols":80,"data":{"a":[1]}})")},
      {"null JSON value accepted", "probe_arguments", R"({"path":"/p","index":3,"cols":0,"data":null})", false,
       good(R"({"path":"/p","index":3,"cols":0,"data":null})")},
      {"JSON value missing", "probe_arguments", R"({"path":"/p","index":3,"cols":0})", false,
       bad("data", "probe_arguments", "command probe_arguments missing required key data")},
      {"negative zero is zero", "probe_arguments", R"({"path":"/p","index":-0,"cols":-0,"data":1})", false,
       good(R"({"path":"/p","index":0,"cols":0,"data":1})")},
      {"string for bool", "probe_arguments", with(R"(,"refresh":"x")"), false,
       bad("refresh", "probe_arguments", "invalid type: string \"x\", expected a boolean")},
      {"number for bool", "probe_arguments", with(R"(,"refresh":1)"), false,
       bad("refresh", "probe_arguments", "invalid type: integer `1`, expected a boolean")},
      {"quoted control bytes", "probe_arguments", with(R"(,"refresh":"a\u0000\"\n\u0001")"), false,
       bad("refresh", "probe_arguments", R"(invalid type: string "a\0\"\n\u{1}", expected a boolean)")},
      {"number for optional text", "probe_arguments", with(R"(,"cliPath":5)"), false,
       bad("cliPath", "probe_arguments", "invalid type: integer `5`, expected a string")},
      {"string for optional whole", "probe_arguments", with(R"(,"limit":"3")"), false,
       bad("limit", "probe_arguments", "invalid type: string \"3\", expected usize")},
      {"negative whole", "probe_arguments", R"({"path":"/p","index":-1,"cols":1,"data":1})", false,
       bad("index", "probe_arguments", "invalid value: integer `-1`, expected usize")},
      {"float whole", "probe_arguments", R"({"path":"/p","index":3.0,"cols":1,"data":1})", false,
       bad("index", "probe_arguments", "invalid type: floating point `3.0`, expected usize")},
      {"exponent whole", "probe_arguments", R"({"path":"/p","index":1e3,"cols":1,"data":1})", false,
       bad("index", "probe_arguments", "invalid type: floating point `1000.0`, expected usize")},
      {"float u16", "probe_arguments", R"({"path":"/p","index":1,"cols":1.5,"data":1})", false,
       bad("cols", "probe_arguments", "invalid type: floating point `1.5`, expected u16")},
      {"u16 too large", "probe_arguments", R"({"path":"/p","index":1,"cols":70000,"data":1})", false,
       bad("cols", "probe_arguments", "invalid value: integer `70000`, expected u16")},
      {"u16 one past", "probe_arguments", R"({"path":"/p","index":1,"cols":65536,"data":1})", false,
       bad("cols", "probe_arguments", "invalid value: integer `65536`, expected u16")},
      {"u16 negative", "probe_arguments", R"({"path":"/p","index":1,"cols":-70000,"data":1})", false,
       bad("cols", "probe_arguments", "invalid value: integer `-70000`, expected u16")},
      {"u16 null", "probe_arguments", R"({"path":"/p","index":1,"cols":null,"data":1})", false,
       bad("cols", "probe_arguments", "invalid type: null, expected u16")},
      {"first failing key in declared order", "probe_arguments", R"({"cols":70000,"index":-1,"path":"/p"})", false,
       bad("index", "probe_arguments", "invalid value: integer `-1`, expected usize")},
      {"first key fails first", "probe_arguments", R"({"cols":70000,"index":-1,"path":5,"refresh":"x"})", false,
       bad("path", "probe_arguments", "invalid type: integer `5`, expected a string")},
      {"bytes payload names the first key", "probe_arguments", with(""), true,
       bad("path", "probe_arguments",
           "command probe_arguments expected a value for key path but the IPC call used a bytes payload")},

      {"record read", "probe_record", R"({"size":{"cols":7,"rows":1}})", false, good("7")},
      {"record refusal", "probe_record", R"({"size":{"rows":1}})", false,
       bad("size", "probe_record", "missing field `cols`")},
      {"record null", "probe_record", R"({"size":null})", false,
       bad("size", "probe_record", "invalid type: null, expected struct Size")},

      {"platform, object", "platform", R"({"x":1})", false, good(R"("linux")")},
      {"platform, array", "platform", "[1,2]", false, good(R"("linux")")},
      {"platform, null", "platform", "null", false, good(R"("linux")")},
      {"platform, bytes", "platform", "{}", true, good(R"("linux")")},
      {"app_version", "app_version", R"({"version":1})", false, good(R"("2.2.2")")},
  };
  for (const auto& c : cases) {
    // Parsing from text keeps the distinctions the rows depend on, such as 3 against 3.0, -0 and
    // 1e3, which values built in code could lose.
    auto call = Fixture::call(c.command, json::parse(c.args), c.bytes);
    // show renders a value and a refusal differently, so one comparison covers both the outcome
    // and its content.
    EXPECT_EQ(show(f.table.run_now(call)), show(c.expected)) << c.what;
  }
}

TEST(CommandTable, NumbersBuiltInCode) {
  // Arguments composed in code hold signed integers even when non-negative.
  Fixture f;
  auto r = f.table.run_now(Fixture::call("probe_arguments", json{{"path", "/p"}, {"index", 3}, {"cols", 80}, {"data", 1}}));
  EXPECT_EQ(show(r), show(json{{"path", "/p"}, {"index", 3}, {"cols", 80}, {"data", 1}}));
}

TEST(CommandTable, HugeAndNulStrings) {
  Fixture f;
  // 10 << 20 is 10,485,760 bytes. The first NUL goes to position 0, so code that treats the text
  // as a C string would see it as empty. The step of 4099 is three more than 4096, which shifts
  // the NULs within successive 4096-byte blocks.
  std::string big(10 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = '\0';
  big[17] = '\n';
  // Through the channel's text form and back, as a page call arrives.
  const json args = json::parse(json{{"path", big}}.dump());
  auto r = f.table.run_now(Fixture::call("path_exists", args));
  // A refusal can quote the whole argument, so only its first 200 bytes are printed.
  ASSERT_TRUE(r) << r.error().substr(0, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large strings.
  EXPECT_TRUE(r->get_ref<const std::string&>() == big);

  auto refused = f.table.run_now(Fixture::call(
      "probe_arguments", json{{"path", "/p"}, {"index", 1u}, {"cols", 1u}, {"data", 1u}, {"refresh", big}}));
  ASSERT_FALSE(refused);
  // The start shows the leading NUL written as \0, and the check below shows that the closing
  // quote and the expected type still follow the long quotation.
  EXPECT_THAT(refused.error(),
              StartsWith("invalid args `refresh` for command `probe_arguments`: invalid type: string \"\\0xxx"));
  EXPECT_THAT(refused.error(), HasSubstr("\", expected a boolean"));
}

TEST(CommandTable, NamesAndBuiltinsThroughThePageEntry) {
  Fixture f;
  f.table.open();
  const platform::Caller main{"main", "buildloft://localhost/index.html"};
  const platform::Caller social{"social-console", "buildloft://localhost/social/index.html"};
  const platform::Caller remote{"main", "https://example.com/"};
  struct Case {
    std::string command;
    platform::Caller caller;
    Answer expected;
  };
  // For plugin: names the grant check comes before the lookup: plugin:app|Version gets the ACL
  // text rather than "not found". plugin:menu|new passes that check for both windows and then
  // finds no handler. The lengths 9 and 27 are given so that the NUL stays in the strings: 8 for
  // "Command ", 8 for "platform", 1 for the NUL and 10 for " not found".
  const std::vector<Case> cases = {
      {"platform", main, json("linux")},
      {"Platform", main, fail("Command Platform not found")},
      {"platform ", main, fail("Command platform  not found")},
      {"PLATFORM", main, fail("Command PLATFORM not found")},
      {"plat_form", main, fail("Command plat_form not found")},
      {"", main, fail("Command  not found")},
      {std::string("platform\0", 9), main, fail(std::string("Command platform\0 not found", 27))},
      {"settings_get", main, fail("Command settings_get not found")},
      {"plugin:store|get", social, fail("Command plugin:store|get not allowed by ACL")},
      {"plugin:menu|new", main, fail("Command plugin:menu|new not found")},
      {"plugin:menu|new", social, fail("Command plugin:menu|new not found")},
      {"plugin:app|version", social, json("2.2.2")},
      {"plugin:app|version", remote, fail("Command plugin:app|version not allowed by ACL")},
      {"plugin:app|Version", main, fail("Command plugin:app|Version not allowed by ACL")},
  };
  for (const auto& c : cases) {
    auto future = f.ask(Fixture::call(c.command, json::object(), false, c.caller));
    EXPECT_EQ(show(Fixture::answer(future)), show(c.expected)) << c.command << " from " << c.caller.label;
  }
}

TEST(CommandTable, CallsBeforeOpenWaitAndKeepTheirOrder) {
  Fixture f;
  std::vector<std::future<Answer>> sync;
  // The futures are kept in sending order, so sync[n] belongs to the call that carries n.
  for (std::uint64_t n = 0; n < 20; ++n) sync.push_back(f.ask(Fixture::call("record_order", json{{"n", n}})));
  auto async = f.ask(Fixture::call("probe_async", json{{"path", "/a"}}));
  auto refused = f.ask(Fixture::call("probe_async", json::object()));
  auto unknown = f.ask(Fixture::call("no_such_command"));
  // A zero wait only polls. Even an unknown name gets no refusal before open, so a caller can't
  // take an early call for a missing command.
  EXPECT_EQ(unknown.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(async.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(f.order_mutex);
    EXPECT_TRUE(f.order.empty());
  }

  // Opening lets the waiting calls go. The answers below can be collected in any order, because a
  // future belongs to one call.
  f.table.open();
  for (std::uint64_t n = 0; n < 20; ++n) EXPECT_EQ(show(Fixture::answer(sync[n])), show(json(n)));
  EXPECT_EQ(show(Fixture::answer(async)), show(json("/a")));
  EXPECT_EQ(show(Fixture::answer(refused)),
            "error invalid args `path` for command `probe_async`: command probe_async missing required key path");
  EXPECT_EQ(show(Fixture::answer(unknown)), "error Command no_such_command not found");
  std::lock_guard lock(f.order_mutex);
  std::vector<std::uint64_t> expected(20);
  for (std::uint64_t n = 0; n < 20; ++n) expected[n] = n;
  // Matching answers alone would not prove the order, since a late call still fills its own
  // future. The recorded sequence 0 to 19 does.
  EXPECT_EQ(f.order, expected);
}

TEST(CommandTable, FaultsAreAnsweredAndLaterCallsStillWork) {
  Fixture f;
  f.table.open();
  // The second round shows that the faults of the first left both the synchronous and the
  // asynchronous path working.
  for (int round = 0; round < 2; ++round) {
    auto sync = f.ask(Fixture::call("throw_sync"));
    auto unknown = f.ask(Fixture::call("throw_unknown_sync"));
    auto with_cause = f.ask(Fixture::call("throw_async_cause"));
    auto plain = f.ask(Fixture::call("throw_async_plain"));
    // These two are sent behind the throwing calls, one on each path, before any answer has been
    // collected.
    auto after_sync = f.ask(Fixture::call("record_order", json{{"n", 1}}));
    auto after_async = f.ask(Fixture::call("probe_async", json{{"path", "/still"}}));

    const auto s = Fixture::answer(sync);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error(), HasSubstr("disk on fire"));
    // Only the refusal is checked, since a thrown int leaves no cause to compare.
    EXPECT_FALSE(Fixture::answer(unknown));
    EXPECT_EQ(show(Fixture::answer(with_cause)), "error Probe task failed: disk on fire");
    EXPECT_EQ(show(Fixture::answer(plain)), "error Probe task failed");
    EXPECT_EQ(show(Fixture::answer(after_sync)), "ok 1");
    EXPECT_EQ(show(Fixture::answer(after_async)), R"(ok "/still")");
  }
  // The log is read after both rounds have been answered. It must name the fault as a panic and
  // carry the cause.
  const std::string log = f.log_text();
  EXPECT_THAT(log, HasSubstr("PANIC: panicked at "));
  EXPECT_THAT(log, HasSubstr("disk on fire"));
}

TEST(CommandTable, BuiltinOptionsOfTheWrongTypeGetTheArgumentText) {
  Fixture f;
  f.table.open();
  // In the second row directory is valid, so decoding goes on to multiple and the refusal quotes
  // its 1.
  const struct {
    json options;
    const char* expected;
  } cases[] = {
      {{{"directory", "yes"}},
       "error invalid args `options` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"},
      {{{"directory", true}, {"multiple", 1}},
       "error invalid args `options` for command `plugin:dialog|open`: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto future = f.ask(Fixture::call("plugin:dialog|open", json{{"options", c.options}}));
    EXPECT_EQ(show(Fixture::answer(future)), c.expected) << c.options.dump();
  }
  // A wrong option type must end as an ordinary refusal: nothing is logged as a fault, and the
  // shell is never asked to show a picker.
  EXPECT_THAT(f.log_text(), ::testing::Not(HasSubstr("PANIC")));
  EXPECT_FALSE(f.shell.called("pick:main"));
}

TEST(CommandTable, ThePickerHasATitleAndOpensInAFolderThatExists) {
  Fixture f;
  f.table.open();
  const fs::path base = buildloft::testing::scratch_folder("command_table");
  buildloft::testing::UserFolders user(base);
  const fs::path project = base / "work" / "site";
  // Only base/work/site is created. For the default path site/new/deeper the search upwards
  // therefore has to pass two missing folders and stop at site.
  fs::create_directories(project);
  const std::string home = (base / "home").string();
  // A given title wins, otherwise directory picks between the folder and file wording. A default
  // path that is absent, empty or relative starts the picker in the home folder.
  const struct {
    json options;
    std::string title, start;
  } cases[] = {
      {{{"directory", true}}, "Choose a folder", home},
      {{{"directory", true}, {"defaultPath", project.string()}}, "Choose a folder", project.string()},
      // A folder typed but not made yet: the nearest one above it that exists.
      {{{"directory", true}, {"defaultPath", (project / "new" / "deeper").string()}}, "Choose a folder", project.string()},
      {{{"directory", true}, {"defaultPath", "relative/path"}}, "Choose a folder", home},
      {{{"directory", true}, {"defaultPath", ""}}, "Choose a folder", home},
      {{{"directory", false}, {"title", "Pick media"}}, "Pick media", home},
      {{{"directory", false}}, "Choose a file", home},
  };
  for (const auto& c : cases) {
    auto future = f.ask(Fixture::call("plugin:dialog|open", json{{"options", c.options}}));
    ASSERT_TRUE(Fixture::answer(future)) << c.options.dump();
    // The fake shell stores the options it was given. This has to be asserted before the optional
    // is dereferenced below.
    ASSERT_TRUE(f.shell.picker_options) << c.options.dump();
    EXPECT_EQ(f.shell.picker_options->title, c.title) << c.options.dump();
    EXPECT_EQ(f.shell.picker_options->default_path.value_or("<none>"), c.start) << c.options.dump();
  }
}

TEST(CommandTable, StartAndExitStepsRunInOrderAndExitWaitsForTheRunningCall) {
  Fixture f;
  std::vector<std::string> steps;
  std::mutex steps_mutex;
  const auto note = [&](std::string what) {
    std::lock_guard lock(steps_mutex);
    steps.push_back(std::move(what));
  };
  // entered reports that the command is running, and release lets it end.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  f.table.sync<>("hold", {}, [&](Context&) -> Answer {
    entered.set_value();
    released.wait();
    note("call ended");
    return nullptr;
  });
  // Start and exit steps are registered alternately to show that they are kept as two separate
  // sequences, each run in the order of registration.
  f.table.at_start([&] { note("start 1"); });
  f.table.at_exit([&] { note("exit 1"); });
  f.table.at_start([&] { note("start 2"); });
  f.table.at_exit([&] { note("exit 2"); });
  f.table.start();
  f.table.open();
  auto held = f.ask(Fixture::call("hold"));
  // Without this wait finish could begin before the call is running, and the test would no longer
  // show that a running call is waited for.
  entered.get_future().wait();
  // finish blocks until hold returns, and hold returns only after this thread sets release, so
  // finish needs a thread of its own.
  std::thread finisher([&] { f.table.finish(); });
  // Once the table drops new calls unanswered, it is finishing.
  for (bool dropped = false; !dropped;) {
    // The probe must be asynchronous. A synchronous one sent before finishing starts would queue
    // behind hold, and the wait below would never end.
    auto probe = f.ask(Fixture::call("probe_async", json{{"path", "/p"}}));
    // wait also returns when the promise is destroyed unanswered, so a dropped call can't block
    // this loop.
    probe.wait();
    try {
      (void)probe.get();
    } catch (const std::future_error&) {
      dropped = true;
    }
  }
  // Sent before release is set, so finish is still waiting for hold when this call arrives.
  auto late = f.ask(Fixture::call("record_order", json{{"n", 7}}));
  release.set_value();
  finisher.join();
  // A second finish must not repeat the exit steps: the list below holds each of them once.
  f.table.finish();
  EXPECT_EQ(show(Fixture::answer(held)), "ok null");
  // A call that arrives while the table finishes never runs.
  late.wait();
  {
    std::lock_guard lock(f.order_mutex);
    EXPECT_TRUE(f.order.empty());
  }
  // "call ended" comes before "exit 1", so the exit steps wait until the running call is done.
  EXPECT_EQ(steps, (std::vector<std::string>{"start 1", "start 2", "call ended", "exit 1", "exit 2"}));
}

// A quick call runs at once on the caller's thread while the lane is idle,
// and behind the lane's calls, on the lane, while one runs or waits.
TEST(CommandTable, QuickCallsRunHereOnlyWhenTheLaneIsIdle) {
  Fixture f;
  std::mutex seen_mutex;
  // The thread id is stored with the tag, because both the order of the calls and the thread they
  // ran on are checked at the end.
  std::vector<std::pair<std::string, std::thread::id>> seen;
  const auto note = [&](std::string what) {
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(std::move(what), std::this_thread::get_id());
  };
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  f.table.sync<>("hold", {}, [&](Context&) -> Answer {
    entered.set_value();
    released.wait();
    note("hold");
    return nullptr;
  });
  f.table.sync<>("slow", {}, [&](Context&) -> Answer {
    note("slow");
    return nullptr;
  });
  f.table.quick<command::arg::Text>("quick", {"tag"}, [&](Context&, std::string tag) -> Answer {
    note(tag);
    return tag;
  });
  f.table.open();
  const auto here = std::this_thread::get_id();

  auto idle = f.ask(Fixture::call("quick", json{{"tag", "idle"}}));
  // Ready on a zero wait means that the command ran inside ask, before handle returned.
  ASSERT_EQ(idle.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(show(idle.get()), show(json("idle")));

  auto held = f.ask(Fixture::call("hold"));
  // The lane counts as busy only once hold has been picked up, so the next calls are sent after
  // that.
  entered.get_future().wait();
  // This call meets a running command, and the later quick one also has slow queued ahead of it.
  // If either ran at once it would overtake calls sent earlier.
  auto behind_running = f.ask(Fixture::call("quick", json{{"tag", "behind running"}}));
  auto slow = f.ask(Fixture::call("slow"));
  auto behind_queued = f.ask(Fixture::call("quick", json{{"tag", "behind queued"}}));
  EXPECT_EQ(behind_running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(show(Fixture::answer(behind_queued)), show(json("behind queued")));
  EXPECT_EQ(show(Fixture::answer(behind_running)), show(json("behind running")));
  EXPECT_EQ(show(Fixture::answer(held)), "ok null");
  EXPECT_EQ(show(Fixture::answer(slow)), "ok null");
  // Argument decoding is the same as for the lane's commands.
  auto refused = f.ask(Fixture::call("quick"));
  EXPECT_EQ(show(Fixture::answer(refused)),
            "error invalid args `tag` for command `quick`: command quick missing required key tag");

  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), 5u);
  std::vector<std::string> order;
  for (const auto& [what, thread] : seen) order.push_back(what);
  EXPECT_EQ(order, (std::vector<std::string>{"idle", "hold", "behind running", "slow", "behind queued"}));
  EXPECT_EQ(seen[0].second, here);
  // The entries after the first came from calls sent while the lane was busy, so none of them may
  // carry this thread's id.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i].second, here) << seen[i].first;
}

TEST(CommandTable, FinishWaitsBoundedForAsynchronousCalls) {
  {
    Fixture f;
    f.table.open();
    auto done = f.ask(Fixture::call("probe_async", json{{"path", "/done"}}));
    EXPECT_EQ(show(Fixture::answer(done)), R"(ok "/done")");
    // With no call outstanding finish reports true. The 30 seconds are an upper limit, not a
    // delay.
    EXPECT_TRUE(f.table.finish(std::chrono::seconds(30)));
  }
  Fixture f;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  f.table.async<>("stuck", "Stuck task failed", {}, [&](Context&) -> Answer {
    entered.set_value();
    released.wait();
    return nullptr;
  });
  f.table.open();
  auto stuck = f.ask(Fixture::call("stuck"));
  // Makes sure the call is running, not merely accepted, when the bounded finish starts.
  entered.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  // False reports that the 50 milliseconds ran out with a call still going.
  EXPECT_FALSE(f.table.finish(std::chrono::milliseconds(50)));
  // The limit is far above 50 milliseconds so that a slow machine passes, yet it still catches a
  // finish that ignores its bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Still answered once it ends; the table outlives it.
  release.set_value();
  EXPECT_EQ(show(Fixture::answer(stuck)), "ok null");
}

TEST(CommandTable, ClosingMainIsHeldOnlyWhileAHoldIsTrue) {
  Fixture f;
  // With no hold registered, nothing keeps the program running.
  EXPECT_FALSE(f.table.keeps_running());
  bool publishing = false;
  f.table.keep_running_while([] { return false; });
  // One true hold is enough, even beside one that stays false. The flag is captured by reference
  // and the holds are asked again on each query, so changing it takes effect without registering
  // anything anew.
  f.table.keep_running_while([&] { return publishing; });
  EXPECT_FALSE(f.table.keeps_running());
  publishing = true;
  EXPECT_TRUE(f.table.keeps_running());
}

TEST(JsonDescriptions, FloatsAreWrittenWithoutAnExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{1.5, "floating point `1.5`"},
               {2.0, "floating point `2.0`"},
               {1e20, "floating point `100000000000000000000.0`"},
               {1.8446744073709552e19, "floating point `18446744073709552000.0`"},
               {-2.5e-7, "floating point `-0.00000025`"}};
  // A whole value keeps ".0", which tells it apart from an integer in the message.
  // 1.8446744073709552e19 is written as its short digits padded with zeros, giving
  // 18446744073709552000.0 and not the exact 18446744073709551616. For -2.5e-7 the point moves
  // seven places left, giving -0.00000025.
  for (const auto& c : cases) EXPECT_EQ(buildloft::describe_unexpected(buildloft::json(c.value)), c.text);
}
