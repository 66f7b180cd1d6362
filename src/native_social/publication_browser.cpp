#include "native_social/publication_browser.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>

#include <sodium.h>

#include "core/folders.hpp"
#include "core/url.hpp"
#include "native_social/chromium_browser.hpp"
#include "native_social/services.hpp"

namespace buildloft::native_social {

namespace {

constexpr std::string_view kMissingDestination = "Missing destination.";
constexpr std::string_view kNotApproved = "This is not an approved social or Helmsman destination.";
constexpr std::string_view kUnapproved = "Unapproved destination.";
constexpr std::string_view kNoSuchWindow = "The owned publication window is no longer available.";
constexpr std::string_view kWindowClosed = "The publication window was closed.";
constexpr std::string_view kMissingMethod = "Missing native method.";
constexpr std::string_view kUnsupportedMethod = "Unsupported native action.";
constexpr std::string_view kMissingUpload = "Missing owned upload.";
constexpr std::string_view kNotOwnUpload = "Only this executor's verified temporary upload may be selected.";
constexpr std::string_view kSiteChanged = "The social window changed to an unapproved site.";
constexpr std::string_view kSubscriptionTimedOut = "Native event subscription timed out.";
constexpr std::string_view kFileChooserOpened = "Page.fileChooserOpened";

constexpr std::array<std::string_view, 13> kNativeMethods = {
    "Page.getFrameTree",     "Page.createIsolatedWorld", "Runtime.callFunctionOn", "DOM.getDocument",
    "DOM.querySelectorAll",  "DOM.setFileInputFiles",    "DOM.focus",              "DOM.describeNode",
    "Input.dispatchKeyEvent", "Input.insertText",        "Input.dispatchMouseEvent", "Page.enable",
    "Page.setInterceptFileChooserDialog",
};

// The size a publication window's page is given, in logical pixels.
constexpr int kInnerWidth = 1280;
constexpr int kInnerHeight = 900;
// How long a resized window's page may take to see its new size.
constexpr std::chrono::milliseconds kResizeSettle{3000};
// The most a window's frame (title bar, toolbar, borders) may take.
constexpr int kMaxFrame = 400;
// The most a page may be larger than its size for it to be pinned.
constexpr int kPinSlack = 2;
// How long a window brought forward may take to have the focus.
constexpr std::chrono::milliseconds kFocusSettle{3000};
// The isolated script world the program reads a page's window from.
constexpr const char* kWorldName = "buildloft";

std::string text(std::string_view s) { return std::string(s); }

// 128 random bits as hexadecimal digits.
std::string random_mark() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A script world that went with its document.
constexpr int kWorldAttempts = 5;
bool is_lost_context(std::string_view error) {
  return error == "Cannot find context with specified id" || error == "Execution context was destroyed." ||
         error == "Inspected target navigated or closed";
}

std::string string_member(const json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool browser_supported(const BrowserConfig& config) { return chromium_available(config.binary.string()); }

bool is_approved_destination(std::string_view address) {
  auto url = parse_url(address);
  if (!url || url->scheme != "https" || !url->user.empty() || url->password) return false;
  if (url->port.value_or(443) != 443) return false;
  return std::find(services::kApprovedSocialHosts.begin(), services::kApprovedSocialHosts.end(), url->host) !=
         services::kApprovedSocialHosts.end();
}

Result<std::uint64_t> next_tab_id(std::uint64_t last, std::chrono::system_clock::time_point now, std::uint64_t counter) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  if (since < system_clock::duration::zero()) return fail("second time provided was later than self");
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  const std::uint64_t id = static_cast<std::uint64_t>(secs.count()) * 1000 +
                           static_cast<std::uint64_t>(nanos.count()) / 1'000'000 + counter;
  return std::max(id, last + 1);
}

std::unique_ptr<PublicationBrowser> make_chromium_browser(BrowserConfig config, BrowserNeeds needs) {
  return std::make_unique<ChromiumPublicationBrowser>(std::move(config), std::move(needs));
}

ChromiumPublicationBrowser::ChromiumPublicationBrowser(BrowserConfig config, BrowserNeeds needs)
    : config_(std::move(config)), needs_(std::move(needs)), method_limit_ms_(config_.limits.method.count()) {
  if (config_.user_data_dir.empty())
    if (auto data = folders::app_data_dir()) config_.user_data_dir = *data / "publication-browser";
}

ChromiumPublicationBrowser::~ChromiumPublicationBrowser() { shutdown(); }

// --- the browser process ---

Result<std::shared_ptr<ChromiumPublicationBrowser::Instance>> ChromiumPublicationBrowser::running_instance() {
  std::lock_guard start(start_mutex_);
  std::shared_ptr<Instance> old;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (running_ && !gone_ && !running_->chromium->pipe().closed()) return running_;
    old = std::move(running_);
    generation = ++generations_;
  }
  // A browser that has gone may leave helpers behind.
  if (old && old->chromium) old->chromium->shutdown(std::chrono::milliseconds(0));
  old.reset();

  ChromiumOptions options;
  options.program = config_.binary.string();
  options.user_data_dir = config_.user_data_dir;
  options.basic_password_store = config_.basic_password_store;
  options.extra_flags = config_.extra_flags;
  options.start_limit = config_.limits.start;
  auto started = Chromium::start(
      options,
      [this, generation](const std::string& method, const json& params, const std::string& session) {
        on_event(generation, method, params, session);
      },
      [this, generation] { on_close(generation); });
  if (!started) return fail(started.error());

  auto instance = std::make_shared<Instance>();
  instance->chromium = std::move(*started);
  instance->generation = generation;
  // Target.targetDestroyed tells of windows the user closes.
  const CallOutcome discover = instance->chromium->pipe().call("Target.setDiscoverTargets", {{"discover", true}}, "",
                                                              config_.limits.method);
  if (discover.kind != CallOutcome::Kind::Answer) {
    instance->chromium->shutdown(std::chrono::milliseconds(0));
    return fail("Chromium did not start: " +
                (discover.kind == CallOutcome::Kind::ProtocolError ? discover.message : text(kNativeTimedOut)));
  }
  std::lock_guard lock(mutex_);
  running_ = instance;
  gone_ = instance->chromium->pipe().closed();
  return instance;
}

void ChromiumPublicationBrowser::shutdown() {
  std::lock_guard start(start_mutex_);
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard lock(mutex_);
    instance = std::move(running_);
    gone_ = true;
    for (auto& [id, tab] : tabs_) tab.closed = true;
  }
  if (instance && instance->chromium) instance->chromium->shutdown(config_.limits.exit);
  // The last holder ends the pipe's reader too, so no event arrives later.
  instance.reset();
}

pid_t ChromiumPublicationBrowser::browser_pid() {
  std::lock_guard lock(mutex_);
  return running_ && running_->chromium ? running_->chromium->pid() : -1;
}

std::uint64_t ChromiumPublicationBrowser::file_choosers_seen() {
  std::lock_guard lock(mutex_);
  return choosers_seen_;
}

void ChromiumPublicationBrowser::on_close(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (running_ && running_->generation == generation) gone_ = true;
  for (auto& [id, tab] : tabs_)
    if (tab.generation == generation) tab.closed = true;
}

void ChromiumPublicationBrowser::on_event(std::uint64_t generation, const std::string& method, const json& params,
                                          const std::string& session) {
  if (!params.is_object()) return;
  if (method == "Target.targetInfoChanged") {
    const json info = params.value("targetInfo", json::object());
    const std::string target = string_member(info, "targetId");
    const std::string url = string_member(info, "url");
    if (target.empty() || url.empty()) return;
    std::lock_guard lock(mutex_);
    for (auto& [id, tab] : tabs_)
      if (tab.generation == generation && tab.target_id == target) tab.url = url;
    return;
  }
  if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
    const std::string target = string_member(params, "targetId");
    const std::string detached = string_member(params, "sessionId");
    std::lock_guard lock(mutex_);
    for (auto& [id, tab] : tabs_) {
      if (tab.generation != generation) continue;
      if ((!target.empty() && tab.target_id == target) || (!detached.empty() && tab.session_id == detached))
        tab.closed = true;
    }
    return;
  }
  if (method != kFileChooserOpened || session.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& [id, tab] : tabs_) {
    if (tab.session_id != session || tab.generation != generation) continue;
    if (!tab.subscribed) return;
    ++choosers_seen_;
    // Oldest kept: a page that stops polling does not grow the queue.
    if (events_.size() < kMaxQueuedEvents)
      events_.push_back({{"method", kFileChooserOpened}, {"params", params}, {"tabId", id}});
    return;
  }
}

Result<json> ChromiumPublicationBrowser::call(const std::shared_ptr<Instance>& instance, std::string_view method,
                                              const json& params, const std::string& session) {
  const CallOutcome out =
      instance->chromium->pipe().call(method, params, session, std::chrono::milliseconds(method_limit_ms_.load()));
  switch (out.kind) {
    case CallOutcome::Kind::Answer:
      return out.value;
    case CallOutcome::Kind::ProtocolError:
      return fail(out.message);
    default:
      return fail(text(kNativeTimedOut));
  }
}

Result<json> ChromiumPublicationBrowser::raw_call(std::string_view method, const json& params, std::uint64_t tab_id) {
  if (tab_id != 0) {
    auto tab = owned_tab(tab_id);
    if (!tab) return fail(tab.error());
    return call(tab->instance, method, params, tab->session_id);
  }
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard lock(mutex_);
    instance = running_;
  }
  if (!instance) return fail(text(kNativeTimedOut));
  return call(instance, method, params, "");
}

// --- tabs ---

Result<ChromiumPublicationBrowser::Owned> ChromiumPublicationBrowser::owned_tab(std::uint64_t tab_id) {
  std::lock_guard lock(mutex_);
  auto it = tabs_.find(tab_id);
  if (it == tabs_.end()) return fail(text(kNoSuchWindow));
  auto instance = it->second.instance.lock();
  if (it->second.closed || !instance || instance->chromium->pipe().closed()) return fail(text(kWindowClosed));
  return Owned{tab_id, std::move(instance), it->second.target_id, it->second.session_id, it->second.subscribed};
}

Result<json> ChromiumPublicationBrowser::evaluate_isolated(const Owned& tab, const std::string& expression) {
  // A world of the program's own: the page's scripts cannot stand in for
  // the window's properties there. The main frame's id is the target's. One
  // world per document, kept until a navigation takes it along. A context id
  // may come back for another world in a new document's process, so the
  // world carries a random mark that only this program knows.
  for (int attempt = 0; attempt < kWorldAttempts; ++attempt) {
    std::optional<World> world;
    {
      std::lock_guard lock(mutex_);
      if (auto it = tabs_.find(tab.id); it != tabs_.end()) world = it->second.world;
    }
    if (!world) {
      auto made = call(tab.instance, "Page.createIsolatedWorld",
                       {{"frameId", tab.target_id}, {"worldName", kWorldName}}, tab.session_id);
      if (!made) return fail(made.error());
      auto id = made->find("executionContextId");
      if (id == made->end() || !id->is_number_integer()) return fail("No isolated world in the page");
      World fresh{id->get<std::int64_t>(), "__buildloft_" + random_mark()};
      auto marked = call(tab.instance, "Runtime.evaluate",
                         {{"expression", "globalThis." + fresh.mark + " = true"}, {"contextId", fresh.context}},
                         tab.session_id);
      if (!marked) {
        if (is_lost_context(marked.error())) continue;
        return fail(marked.error());
      }
      world = fresh;
      std::lock_guard lock(mutex_);
      if (auto it = tabs_.find(tab.id); it != tabs_.end()) it->second.world = fresh;
    }
    auto result = call(tab.instance, "Runtime.evaluate",
                       {{"expression", "globalThis." + world->mark + " === true ? [(" + expression + ")] : null"},
                        {"contextId", world->context},
                        {"returnByValue", true}},
                       tab.session_id);
    if (!result && !is_lost_context(result.error())) return fail(result.error());
    json value;
    if (result) {
      if (auto thrown = result->find("exceptionDetails"); thrown != result->end()) {
        const std::string what = string_member(*thrown, "text");
        return fail(what.empty() ? "The page's script failed" : what);
      }
      value = result->value("result", json::object()).value("value", json());
      if (value.is_array() && value.size() == 1) return value[0];
    }
    // Gone with its document, or a context that is not ours: a new world.
    std::lock_guard lock(mutex_);
    if (auto it = tabs_.find(tab.id); it != tabs_.end() && it->second.world && it->second.world->context == world->context)
      it->second.world.reset();
  }
  return fail("No isolated world in the page");
}

Result<std::string> ChromiumPublicationBrowser::current_url(const Owned& tab) {
  auto info = call(tab.instance, "Target.getTargetInfo", {{"targetId", tab.target_id}}, "");
  if (!info) return fail(info.error());
  std::string url = string_member(info->value("targetInfo", json::object()), "url");
  std::lock_guard lock(mutex_);
  auto it = tabs_.find(tab.id);
  if (it == tabs_.end()) return url;
  // Mid-navigation the browser names no address: the last one still holds.
  if (url.empty()) return it->second.url;
  it->second.url = url;
  return url;
}

void ChromiumPublicationBrowser::await_focus(const Owned& tab) {
  const auto until = std::chrono::steady_clock::now() + kFocusSettle;
  for (;;) {
    auto focused = evaluate_isolated(tab, "document.hasFocus()");
    if (!focused || (focused->is_boolean() && focused->get<bool>()) || std::chrono::steady_clock::now() > until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

Result<json> ChromiumPublicationBrowser::tab_info(const Owned& tab) {
  auto url = current_url(tab);
  if (!url) return fail(url.error());
  auto focused = evaluate_isolated(tab, "document.hasFocus()");
  const bool active = focused && focused->is_boolean() && focused->get<bool>();
  return json{{"active", active}, {"id", tab.id}, {"status", "complete"}, {"url", *url}, {"windowId", tab.id}};
}

Status ChromiumPublicationBrowser::size_window(const Owned& tab) {
  auto window = call(tab.instance, "Browser.getWindowForTarget", {{"targetId", tab.target_id}}, "");
  if (!window) return fail(window.error());
  const json window_id = window->value("windowId", json());
  auto normal = call(tab.instance, "Browser.setWindowBounds",
                     {{"windowId", window_id}, {"bounds", {{"windowState", "normal"}}}}, "");
  if (!normal) return fail(normal.error());
  const json pin = {{"width", kInnerWidth}, {"height", kInnerHeight}, {"deviceScaleFactor", 0}, {"mobile", false}};
  std::optional<std::pair<int, int>> pinned;
  {
    std::lock_guard lock(mutex_);
    if (auto it = tabs_.find(tab.id); it != tabs_.end()) pinned = it->second.pinned_outer;
  }
  if (pinned) {
    auto sized = call(tab.instance, "Browser.setWindowBounds",
                      {{"windowId", window_id}, {"bounds", {{"width", pinned->first}, {"height", pinned->second}}}}, "");
    if (!sized) return fail(sized.error());
    auto pinned_again = call(tab.instance, "Emulation.setDeviceMetricsOverride", pin, tab.session_id);
    if (!pinned_again) return fail(pinned_again.error());
    return {};
  }
  // The outer size that gives the page its size: the frame around the page
  // is measured, and measured again after each change, once the page has
  // seen the new size (the frame need not be a whole number of pixels).
  using Sizes = std::array<int, 4>;  // outer width and height, inner width and height
  auto measure = [&](const std::optional<Sizes>& before) -> Result<Sizes> {
    const auto settle_until = std::chrono::steady_clock::now() + kResizeSettle;
    for (;;) {
      auto read = evaluate_isolated(tab, "[outerWidth, outerHeight, innerWidth, innerHeight]");
      if (!read) return fail(read.error());
      if (!read->is_array() || read->size() != 4 ||
          !std::all_of(read->begin(), read->end(), [](const json& n) { return n.is_number_integer(); }))
        return fail("The window's size could not be read");
      const Sizes m = {(*read)[0].get<int>(), (*read)[1].get<int>(), (*read)[2].get<int>(), (*read)[3].get<int>()};
      // The outer size may change first: the page's size is what counts.
      if (!before || m[2] != (*before)[2] || m[3] != (*before)[3] || std::chrono::steady_clock::now() > settle_until)
        return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  };
  auto m = measure(std::nullopt);
  if (!m) return fail(m.error());
  // The size asked for moves by what the page still lacks: the browser may
  // round a size it is given to whole device pixels.
  int width = m->at(0), height = m->at(1);
  // The outer size whose page is the least above the wanted size, and its inner height.
  std::optional<std::pair<std::pair<int, int>, int>> best;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const Sizes now = *m;
    if (now[2] == kInnerWidth && now[3] == kInnerHeight) return {};
    // A frame is never negative, nor larger than kMaxFrame: a reading
    // beyond that was taken before the page saw its size.
    width = std::clamp(width + kInnerWidth - now[2], kInnerWidth, kInnerWidth + kMaxFrame);
    height = std::clamp(height + kInnerHeight - now[3], kInnerHeight, kInnerHeight + kMaxFrame);
    auto sized = call(tab.instance, "Browser.setWindowBounds",
                      {{"windowId", window_id}, {"bounds", {{"width", width}, {"height", height}}}}, "");
    if (!sized) return fail(sized.error());
    m = measure(now);
    if (!m) return fail(m.error());
    const int over_width = m->at(2) - kInnerWidth, over_height = m->at(3) - kInnerHeight;
    if (over_width >= 0 && over_height >= 0 && over_width <= kPinSlack && over_height <= kPinSlack &&
        (!best || m->at(3) < best->second))
      best = {{m->at(0), m->at(1)}, m->at(3)};
  }
  if (m->at(2) == kInnerWidth && m->at(3) == kInnerHeight) return {};
  // No whole size fits (a fractional scale): the nearest one that holds the
  // page, and the page pinned to its size inside it. A window held further
  // off (a window manager keeping it on a small screen) keeps its size.
  if (!best) return {};
  auto sized = call(tab.instance, "Browser.setWindowBounds",
                    {{"windowId", window_id}, {"bounds", {{"width", best->first.first}, {"height", best->first.second}}}},
                    "");
  if (!sized) return fail(sized.error());
  auto pinned_now = call(tab.instance, "Emulation.setDeviceMetricsOverride", pin, tab.session_id);
  if (!pinned_now) return fail(pinned_now.error());
  std::lock_guard lock(mutex_);
  if (auto it = tabs_.find(tab.id); it != tabs_.end()) it->second.pinned_outer = best->first;
  return {};
}

Result<json> ChromiumPublicationBrowser::tabs_create(const json& data) {
  const auto url = data.is_object() ? data.find("url") : data.end();
  if (url == data.end() || !url->is_string()) return fail(text(kMissingDestination));
  const std::string address = url->get<std::string>();
  if (!is_approved_destination(address)) return fail(text(kNotApproved));
  if (!browser_supported(config_)) return fail(text(kNeedsChromium));
  auto parsed = parse_url(address);
  if (!parsed) return fail(parsed.error());

  auto instance = running_instance();
  if (!instance) return fail(instance.error());

  std::uint64_t tab_id = 0;
  {
    std::lock_guard lock(mutex_);
    auto id = next_tab_id(last_tab_id_, std::chrono::system_clock::now(), needs_.take_counter ? needs_.take_counter() : 0);
    if (!id) return fail(id.error());
    tab_id = last_tab_id_ = *id;
  }
  const auto active = data.find("active");
  const bool background = active != data.end() && active->is_boolean() && !active->get<bool>();
  auto created = call(*instance, "Target.createTarget",
                      {{"url", parsed->text}, {"newWindow", true}, {"background", background}}, "");
  if (!created) return fail(created.error());
  const std::string target = string_member(*created, "targetId");
  auto attached = call(*instance, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "");
  if (!attached) {
    call(*instance, "Target.closeTarget", {{"targetId", target}}, "");
    return fail(attached.error());
  }
  Owned tab{tab_id, *instance, target, string_member(*attached, "sessionId"), false};
  {
    std::lock_guard lock(mutex_);
    tabs_[tab_id] = Tab{.instance = tab.instance, .generation = tab.instance->generation, .target_id = tab.target_id, .session_id = tab.session_id, .url = parsed->text};
  }
  if (auto sized = size_window(tab); !sized) return fail(sized.error());
  if (!background) await_focus(tab);
  return tab_info(tab);
}

Result<json> ChromiumPublicationBrowser::tabs_get(std::uint64_t tab_id, const json&) {
  auto tab = owned_tab(tab_id);
  if (!tab) return fail(tab.error());
  return tab_info(*tab);
}

Result<json> ChromiumPublicationBrowser::tabs_list(const json&) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, tab] : tabs_) ids.push_back(id);
  }
  json out = json::array();
  for (std::uint64_t id : ids) {
    auto tab = owned_tab(id);
    if (!tab) continue;
    if (auto info = tab_info(*tab)) out.push_back(std::move(*info));
  }
  return out;
}

Result<json> ChromiumPublicationBrowser::tabs_update(std::uint64_t tab_id, const json& data) {
  auto tab = owned_tab(tab_id);
  if (!tab) return fail(tab.error());
  if (auto url = data.find("url"); url != data.end() && url->is_string()) {
    if (!is_approved_destination(url->get<std::string>())) return fail(text(kUnapproved));
    auto parsed = parse_url(url->get<std::string>());
    if (!parsed) return fail(parsed.error());
    auto navigated = call(tab->instance, "Page.navigate", {{"url", parsed->text}}, tab->session_id);
    if (!navigated) return fail(navigated.error());
    if (const std::string error = string_member(*navigated, "errorText"); !error.empty()) return fail(error);
    std::lock_guard lock(mutex_);
    if (auto it = tabs_.find(tab_id); it != tabs_.end()) it->second.url = parsed->text;
  }
  if (auto active = data.find("active"); active != data.end() && active->is_boolean() && active->get<bool>()) {
    if (auto shown = call(tab->instance, "Target.activateTarget", {{"targetId", tab->target_id}}, ""); !shown)
      return fail(shown.error());
    if (auto front = call(tab->instance, "Page.bringToFront", json::object(), tab->session_id); !front)
      return fail(front.error());
    await_focus(*tab);
  }
  return tab_info(*tab);
}

// --- windows ---

Result<json> ChromiumPublicationBrowser::window_get(std::uint64_t tab_id, const json&) {
  auto tab = owned_tab(tab_id);
  if (!tab) return fail(tab.error());
  auto size = evaluate_isolated(*tab, "[innerWidth * devicePixelRatio, innerHeight * devicePixelRatio]");
  if (!size) return fail(size.error());
  if (!size->is_array() || size->size() != 2 || !(*size)[0].is_number() || !(*size)[1].is_number())
    return fail("The window's size could not be read");
  auto window = call(tab->instance, "Browser.getWindowForTarget", {{"targetId", tab->target_id}}, "");
  const bool minimized =
      window && string_member(window->value("bounds", json::object()), "windowState") == "minimized";
  return json{{"height", std::llround((*size)[1].get<double>())},
              {"id", tab_id},
              {"state", minimized ? "minimized" : "normal"},
              {"width", std::llround((*size)[0].get<double>())}};
}

Result<json> ChromiumPublicationBrowser::window_update(std::uint64_t tab_id, const json&) {
  auto tab = owned_tab(tab_id);
  if (!tab) return fail(tab.error());
  if (auto sized = size_window(*tab); !sized) return fail(sized.error());
  return json{{"id", tab_id}};
}

// --- DevTools actions ---

Result<json> ChromiumPublicationBrowser::debugger_attach(std::uint64_t tab_id, const json&) {
  auto tab = owned_tab(tab_id);
  if (!tab) return fail(tab.error());
  if (tab->subscribed) return json();
  // One round trip proves the session; its file-chooser events then count.
  const CallOutcome out = tab->instance->chromium->pipe().call("Page.getFrameTree", json::object(), tab->session_id,
                                                               config_.limits.attach);
  if (out.kind == CallOutcome::Kind::ProtocolError) return fail(out.message);
  if (out.kind != CallOutcome::Kind::Answer) return fail(text(kSubscriptionTimedOut));
  std::lock_guard lock(mutex_);
  if (auto it = tabs_.find(tab_id); it != tabs_.end()) it->second.subscribed = true;
  return json();
}

Result<json> ChromiumPublicationBrowser::cdp(std::uint64_t tab_id, const json& data) {
  const auto method = data.is_object() ? data.find("method") : data.end();
  if (method == data.end() || !method->is_string()) return fail(text(kMissingMethod));
  const std::string name = method->get<std::string>();
  if (std::find(kNativeMethods.begin(), kNativeMethods.end(), name) == kNativeMethods.end())
    return fail(text(kUnsupportedMethod));
  const auto given = data.find("params");
  const json params = given != data.end() ? *given : json::object();
  if (name == "DOM.setFileInputFiles") {
    const auto files = params.is_object() ? params.find("files") : params.end();
    if (files == params.end() || !files->is_array()) return fail(text(kMissingUpload));
    if (files->size() != 1) return fail(text(kNotOwnUpload));
    if (!needs_.is_owned_upload) return fail(text(kNotOwnUpload));
    auto owned = needs_.is_owned_upload((*files)[0]);
    if (!owned) return fail(owned.error());
    if (!*owned) return fail(text(kNotOwnUpload));
  }
  auto tab = owned_tab(tab_id);
  if (!tab) return fail(tab.error());
  auto url = current_url(*tab);
  if (!url) return fail(url.error());
  if (!is_approved_destination(*url)) return fail(text(kSiteChanged));
  return call(tab->instance, name, params, tab->session_id);
}

Result<json> ChromiumPublicationBrowser::events(const json&) {
  std::deque<json> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(events_);
  }
  json out = json::array();
  for (json& e : taken) out.push_back(std::move(e));
  return out;
}

}  // namespace buildloft::native_social
