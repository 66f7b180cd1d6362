#include "native_social/publication_browser.hpp"

#include <algorithm>
#include <array>
#include <cmath>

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
// The isolated script world the program reads a page's window from.
constexpr const char* kWorldName = "buildloft";

std::string text(std::string_view s) { return std::string(s); }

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
    : config_(std::move(config)), needs_(std::move(needs)) {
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
    if (running_ && !gone_) return running_;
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
}

pid_t ChromiumPublicationBrowser::browser_pid() {
  std::lock_guard lock(mutex_);
  return running_ && running_->chromium ? running_->chromium->pid() : -1;
}

void ChromiumPublicationBrowser::on_close(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (running_ && running_->generation == generation) gone_ = true;
  for (auto& [id, tab] : tabs_)
    if (tab.instance && tab.instance->generation == generation) tab.closed = true;
}

void ChromiumPublicationBrowser::on_event(std::uint64_t generation, const std::string& method, const json& params,
                                          const std::string& session) {
  if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
    const std::string target = string_member(params, "targetId");
    const std::string detached = string_member(params, "sessionId");
    std::lock_guard lock(mutex_);
    for (auto& [id, tab] : tabs_) {
      if (!tab.instance || tab.instance->generation != generation) continue;
      if ((!target.empty() && tab.target_id == target) || (!detached.empty() && tab.session_id == detached))
        tab.closed = true;
    }
    return;
  }
  if (method != kFileChooserOpened || session.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& [id, tab] : tabs_) {
    if (tab.session_id != session || !tab.instance || tab.instance->generation != generation) continue;
    // Oldest kept: a page that stops polling does not grow the queue.
    if (tab.subscribed && events_.size() < kMaxQueuedEvents)
      events_.push_back({{"method", kFileChooserOpened}, {"params", params}, {"tabId", id}});
    return;
  }
}

Result<json> ChromiumPublicationBrowser::call(const std::shared_ptr<Instance>& instance, std::string_view method,
                                              const json& params, const std::string& session) {
  const CallOutcome out = instance->chromium->pipe().call(method, params, session, config_.limits.method);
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
  if (it->second.closed) return fail(text(kWindowClosed));
  return Owned{tab_id, it->second.instance, it->second.target_id, it->second.session_id, it->second.subscribed};
}

Result<json> ChromiumPublicationBrowser::evaluate_isolated(const Owned& tab, const std::string& expression) {
  // A world of the program's own: the page's scripts cannot stand in for
  // the window's properties there. The main frame's id is the target's.
  auto world = call(tab.instance, "Page.createIsolatedWorld", {{"frameId", tab.target_id}, {"worldName", kWorldName}},
                    tab.session_id);
  if (!world) return fail(world.error());
  auto context = world->find("executionContextId");
  if (context == world->end() || !context->is_number_integer()) return fail("No isolated world in the page");
  auto result = call(tab.instance, "Runtime.evaluate",
                     {{"expression", expression}, {"contextId", *context}, {"returnByValue", true}}, tab.session_id);
  if (!result) return fail(result.error());
  if (auto thrown = result->find("exceptionDetails"); thrown != result->end()) {
    const std::string what = string_member(*thrown, "text");
    return fail(what.empty() ? "The page's script failed" : what);
  }
  auto remote = result->find("result");
  if (remote == result->end() || !remote->is_object()) return json();
  auto value = remote->find("value");
  return value != remote->end() ? *value : json();
}

Result<std::string> ChromiumPublicationBrowser::current_url(const Owned& tab) {
  auto info = call(tab.instance, "Target.getTargetInfo", {{"targetId", tab.target_id}}, "");
  if (!info) return fail(info.error());
  return string_member(info->value("targetInfo", json::object()), "url");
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
  // The frame around the page, so the page itself gets the size.
  auto sizes = evaluate_isolated(tab, "[outerWidth - innerWidth, outerHeight - innerHeight]");
  if (!sizes) return fail(sizes.error());
  int frame_width = 0, frame_height = 0;
  if (sizes->is_array() && sizes->size() == 2 && (*sizes)[0].is_number() && (*sizes)[1].is_number()) {
    frame_width = std::max(0, (*sizes)[0].get<int>());
    frame_height = std::max(0, (*sizes)[1].get<int>());
  }
  auto sized = call(tab.instance, "Browser.setWindowBounds",
                    {{"windowId", window_id},
                     {"bounds", {{"width", kInnerWidth + frame_width}, {"height", kInnerHeight + frame_height}}}},
                    "");
  if (!sized) return fail(sized.error());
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
    tabs_[tab_id] = Tab{tab.instance, tab.target_id, tab.session_id, false, false};
  }
  if (auto sized = size_window(tab); !sized) return fail(sized.error());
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
  }
  if (auto active = data.find("active"); active != data.end() && active->is_boolean() && active->get<bool>()) {
    if (auto shown = call(tab->instance, "Target.activateTarget", {{"targetId", tab->target_id}}, ""); !shown)
      return fail(shown.error());
    if (auto front = call(tab->instance, "Page.bringToFront", json::object(), tab->session_id); !front)
      return fail(front.error());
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
