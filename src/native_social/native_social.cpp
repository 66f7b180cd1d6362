/*
 * Registers the commands open_social_console and social_host and routes each named action to the
 * stored state, the downloads, the device API or the browser. A social_host call first passes
 * check_console_caller, then run_social_action picks the handler by name, and answer() turns its
 * result into the command's answer. The command handler and the exit hook share one NativeSocial,
 * whose browser is set on construction, with NoBrowser as the fallback, so the dispatch needs no
 * null check.
 */
#include "native_social/native_social.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "command/caller_guard.hpp"
#include "command/table.hpp"
#include "core/folders.hpp"
#include "core/url.hpp"
#include "native_social/device_state.hpp"
#include "native_social/uploads.hpp"

namespace buildloft::native_social {

namespace {

using command::Answer;
using command::Context;
namespace arg = command::arg;

constexpr std::string_view kOnlyTheConsole = "Only the packaged social console can use the local publisher.";

// Until a browser is built in: no window can be opened, so none is found.
class NoBrowser final : public PublicationBrowser {
 public:
  Result<json> tabs_create(const json&) override {
    return fail("Chromium did not start: this build has no publication browser");
  }
  Result<json> tabs_get(std::uint64_t, const json&) override { return missing(); }
  Result<json> tabs_list(const json&) override { return json::array(); }
  Result<json> tabs_update(std::uint64_t, const json&) override { return missing(); }
  Result<json> tabs_remove(std::uint64_t, const json&) override { return missing(); }
  Result<json> window_get(std::uint64_t, const json&) override { return missing(); }
  Result<json> window_update(std::uint64_t, const json&) override { return missing(); }
  Result<json> debugger_attach(std::uint64_t, const json&) override { return missing(); }
  Result<json> cdp(std::uint64_t, const json&) override { return missing(); }
  Result<json> events(const json&) override { return json::array(); }
  void shutdown() override {}

 private:
  static Result<json> missing() { return fail("The owned publication window is no longer available."); }
};

// The label alone is not enough: the caller's address must also be a program page, so a console
// window that moved elsewhere is refused. An address that does not parse fails with the parser's
// own error.
Status check_console_caller(const platform::Caller& caller) {
  if (caller.label != kConsoleLabel) return fail(std::string(kOnlyTheConsole));
  if (auto parsed = parse_url(caller.url); !parsed) return fail(parsed.error());
  if (!command::is_program_page(caller.url)) return fail(std::string(kOnlyTheConsole));
  return {};
}

// The answer's texts are moved, not copied: a media answer holds tens of
// megabytes of them.
ordered_json moved_into_answer(json&& value) {
  // Leaves `value` hollowed out, so it must not be read afterwards. Keys are copied; texts and
  // binary data at any depth are moved, and numbers, booleans and null take the plain conversion
  // at the end.
  if (value.is_string()) return ordered_json(std::move(value.get_ref<std::string&>()));
  if (value.is_binary()) return ordered_json::binary(std::move(value.get_binary()));
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    // Room first: a growing object copies its members.
    out.get_ref<ordered_json::object_t&>().reserve(value.size());
    for (auto& [key, member] : value.items()) out[key] = moved_into_answer(std::move(member));
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (auto& item : value) out.push_back(moved_into_answer(std::move(item)));
    return out;
  }
  return ordered_json(value);
}

Answer answer(Result<json> r) {
  if (!r) return fail(std::move(r.error()));
  return moved_into_answer(std::move(*r));
}

}  // namespace

NativeSocial::NativeSocial(command::Host& h, SocialSetup s) : host(h), setup(std::move(s)) {
  if (setup.browser.user_data_dir.empty())
    if (auto data = folders::app_data_dir()) setup.browser.user_data_dir = *data / "publication-browser";
  // Both callbacks hold `this`, so the object must stay at one address for as long as the browser
  // may call them. fetch_add returns the value before the increment: at 5 it hands out 5 and
  // leaves 6.
  BrowserNeeds needs{
      .take_counter = [this] { return state.next_id.fetch_add(1); },
      .is_owned_upload = [this](const json& file) { return is_owned_upload_file(state, file); },
  };
  // No factory and a factory that returns null both end in NoBrowser, so `browser` is set once
  // construction is done.
  if (setup.make_browser) browser = setup.make_browser(setup.browser, std::move(needs));
  if (!browser) browser = std::make_unique<NoBrowser>();
}

NativeSocial::~NativeSocial() = default;

// Looked up on each call, so a browser installed or removed while the program runs is noticed. A
// folder can pass the X_OK test too, hence the check for a regular file; stat follows links, so a
// link to the program counts.
bool NativeSocial::supported() const {
  struct stat st;
  return ::stat(setup.browser.binary.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(setup.browser.binary.c_str(), X_OK) == 0;
}

// With `reveal` false a missing window is made hidden and an existing one is left as it is. With
// `reveal` true a new window is configured visible and focused, and an existing one is shown and
// then focused.
Status ensure_social_console(platform::Shell& shell, bool reveal) {
  if (!shell.has_window(kConsoleLabel)) {
    platform::WindowConfig config;
    config.label = std::string(kConsoleLabel);
    config.url = std::string(kConsoleUrl);
    config.title = "Quorlenix Buildloft · Campaign worker";
    config.width = 760;
    config.height = 860;
    // The page's narrowest layout: every control and the status line shown.
    config.min_width = 560;
    config.min_height = 480;
    config.visible = reveal;
    config.focus = reveal;
    config.program_page = true;
    config.hide_on_close = true;
    config.join_automation = true;
    auto made = shell.create_window(config);
    if (made) return {};
    // Made meanwhile by another call: shown below like an existing one.
    if (!shell.has_window(kConsoleLabel)) return made;
  }
  if (!reveal) return {};
  if (auto r = shell.show(kConsoleLabel); !r) return r;
  return shell.focus(kConsoleLabel);
}

Result<json> run_social_action(NativeSocial& social, std::string_view action, const json& data) {
  const std::uint64_t tab_id = tab_id_of(data);
  PublicationBrowser& browser = *social.browser;
  NativeSocialState& state = social.state;
  SecretVault& vault = social.host.vault;
  if (action == "info") {
    json info{{"adapterVersion", kAdapterVersion},
              {"platform", "linux"},
              {"product", social.setup.product},
              {"supported", social.supported()},
              {"version", social.setup.version}};
    if (social.setup.alarm_period_ms) info["alarmPeriodMs"] = *social.setup.alarm_period_ms;
    return info;
  }
  if (action == "storage_get") return storage_get(state, vault);
  if (action == "storage_set") return storage_set(state, vault, data);
  if (action == "storage_remove") return storage_remove(state, vault, data);
  if (action == "tabs_create") {
    // Checked here so that a missing program gets its own message before any start is tried. The
    // other tab actions skip the check, since they work on windows already opened.
    if (!social.supported()) return fail(std::string(kNeedsChromium));
    return browser.tabs_create(data);
  }
  if (action == "tabs_get") return browser.tabs_get(tab_id, data);
  if (action == "tabs_list") return browser.tabs_list(data);
  if (action == "tabs_update") return browser.tabs_update(tab_id, data);
  if (action == "tabs_remove") return browser.tabs_remove(tab_id, data);
  if (action == "window_get") return browser.window_get(tab_id, data);
  if (action == "window_update") return browser.window_update(tab_id, data);
  if (action == "debugger_attach") return browser.debugger_attach(tab_id, data);
  if (action == "cdp") return browser.cdp(tab_id, data);
  if (action == "events") return browser.events(data);
  if (action == "download") return download(state, data);
  if (action == "download_search") return download_search(state, data);
  if (action == "download_remove") return download_remove(state, data);
  if (action == "http") return device_request(state, vault, data, social.setup.device_api);
  // Names are matched exactly, so an unknown one, or a known one in another letter case, ends here
  // with nothing changed.
  return fail("Unsupported local publisher operation.");
}

std::shared_ptr<NativeSocial> register_native_social(command::Table& t, SocialSetup setup) {
  auto social = std::make_shared<NativeSocial>(t.host(), std::move(setup));

  // Open to the main window as well as the console, by label alone; it only brings up the console
  // and returns null.
  t.async<>("open_social_console", "", {}, [](Context& ctx) -> Answer {
    if (ctx.caller.label != "main" && ctx.caller.label != kConsoleLabel)
      return fail("Open social automation from the application.");
    if (auto r = ensure_social_console(ctx.host.shell, true); !r) return fail(r.error());
    return ordered_json(nullptr);
  });
  t.async<arg::Text, arg::Value>("social_host", "Local publisher task panicked: ", {"action", "data"},
                                 [social](Context& ctx, std::string action, json data) -> Answer {
                                   // Comes before the action is looked at, so a refused caller
                                   // changes nothing.
                                   if (auto r = check_console_caller(ctx.caller); !r) return fail(r.error());
                                   return answer(run_social_action(*social, action, data));
                                 });
  // Holds its own share of the object, so the browser is still there at exit even if the caller
  // has let its pointer go.
  t.at_exit([social] { social->browser->shutdown(); });
  return social;
}

}  // namespace buildloft::native_social
