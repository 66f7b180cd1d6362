#include "native_social/publication_browser.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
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
// A page held by a dialog or a busy script answers nothing: the window's
// actions ask it only this long, and read the rest from the browser.
constexpr std::chrono::milliseconds kPageRead{2000};
constexpr std::chrono::milliseconds kFocusRead{1000};
// A blank window's first script runs in a renderer that is still starting.
constexpr std::chrono::milliseconds kBlankRead{4000};
// How long a navigation may take to answer; one still waiting (on a "Leave
// site?" prompt, on a slow site) is under way all the same.
constexpr std::chrono::milliseconds kNavigationStart{2000};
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
  options.exit_grace = config_.limits.exit;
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
    if (target.empty()) return;
    std::lock_guard lock(mutex_);
    for (auto& [id, tab] : tabs_) {
      if (tab.generation != generation || tab.target_id != target) continue;
      // Any change, even one without an address, has the site checked again.
      ++tab.changes;
      if (!url.empty()) tab.url = url;
    }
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
                                              const json& params, const std::string& session,
                                              std::optional<std::chrono::milliseconds> limit) {
  const CallOutcome out = instance->chromium->pipe().call(
      method, params, session, limit.value_or(std::chrono::milliseconds(method_limit_ms_.load())));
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

Result<json> ChromiumPublicationBrowser::evaluate_isolated(const Owned& tab, const std::string& expression,
                                                           std::chrono::steady_clock::time_point deadline) {
  auto left = [deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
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
    if (left().count() <= 0) return fail(text(kNativeTimedOut));
    if (!world) {
      auto made = call(tab.instance, "Page.createIsolatedWorld",
                       {{"frameId", tab.target_id}, {"worldName", kWorldName}}, tab.session_id, left());
      if (!made) return fail(made.error());
      auto id = made->find("executionContextId");
      if (id == made->end() || !id->is_number_integer()) return fail("No isolated world in the page");
      World fresh{id->get<std::int64_t>(), "__buildloft_" + random_mark()};
      auto marked = call(tab.instance, "Runtime.evaluate",
                         {{"expression", "globalThis." + fresh.mark + " = true"}, {"contextId", fresh.context}},
                         tab.session_id, left());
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
                       tab.session_id, left());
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

Status ChromiumPublicationBrowser::check_site(const Owned& tab) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = tabs_.find(tab.id);
    if (it == tabs_.end()) return fail(text(kNoSuchWindow));
    if (it->second.approved_at == it->second.changes) return {};
    seen = it->second.changes;
  }
  // The browser reports a change before it answers any later call, so an
  // address read after `seen` changes holds until the count moves on.
  auto url = current_url(tab);
  if (!url) return fail(url.error());
  if (!is_approved_destination(*url)) return fail(text(kSiteChanged));
  std::lock_guard lock(mutex_);
  if (auto it = tabs_.find(tab.id); it != tabs_.end() && it->second.changes == seen) it->second.approved_at = seen;
  return {};
}

bool ChromiumPublicationBrowser::page_focused(const Owned& tab) {
  auto focused = evaluate_isolated(tab, "document.hasFocus()", std::chrono::steady_clock::now() + kFocusRead);
  return focused && focused->is_boolean() && focused->get<bool>();
}

std::optional<bool> ChromiumPublicationBrowser::await_focus(const Owned& tab) {
  const auto until = std::chrono::steady_clock::now() + kFocusSettle;
  for (;;) {
    auto focused = evaluate_isolated(tab, "document.hasFocus()", std::chrono::steady_clock::now() + kFocusRead);
    if (!focused) return std::nullopt;
    if (focused->is_boolean() && focused->get<bool>()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

Result<json> ChromiumPublicationBrowser::tab_info(const Owned& tab, std::optional<bool> focused) {
  auto url = current_url(tab);
  if (!url) return fail(url.error());
  const bool active = focused ? *focused : page_focused(tab);
  return json{{"active", active}, {"id", tab.id}, {"status", "complete"}, {"url", *url}, {"windowId", tab.id}};
}

void ChromiumPublicationBrowser::remember_fit(std::uint64_t tab_id, const Fit& fit) {
  std::lock_guard lock(mutex_);
  auto it = tabs_.find(tab_id);
  if (it == tabs_.end()) return;
  it->second.fit = fit;
  known_frame_ = {{it->second.generation, fit.frame}};
}

Result<ChromiumPublicationBrowser::Frame> ChromiumPublicationBrowser::browser_frame(const Owned& tab) {
  {
    std::lock_guard lock(mutex_);
    if (known_frame_ && known_frame_->first == tab.instance->generation) return known_frame_->second;
  }
  // Every window of one browser has the same frame: a blank one, in the
  // background, shows it, and goes again.
  auto created = call(tab.instance, "Target.createTarget",
                      {{"url", "about:blank"}, {"newWindow", true}, {"background", true}}, "", kPageRead);
  if (!created) return fail(created.error());
  const std::string target = string_member(*created, "targetId");
  Result<json> read = fail(text(kNativeTimedOut));
  if (auto attached = call(tab.instance, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "",
                           kPageRead)) {
    read = call(tab.instance, "Runtime.evaluate",
                {{"expression", "[outerWidth - innerWidth, outerHeight - innerHeight, devicePixelRatio]"},
                 {"returnByValue", true}},
                string_member(*attached, "sessionId"), kBlankRead);
  } else {
    read = fail(attached.error());
  }
  call(tab.instance, "Target.closeTarget", {{"targetId", target}}, "", kPageRead);
  if (!read) return fail(read.error());
  const json value = read->value("result", json::object()).value("value", json());
  if (!value.is_array() || value.size() != 3 || !value[0].is_number_integer() || !value[1].is_number_integer() ||
      !value[2].is_number() || value[2].get<double>() <= 0)
    return fail("The window's size could not be read");
  const Frame frame{value[0].get<int>(), value[1].get<int>(), value[2].get<double>()};
  std::lock_guard lock(mutex_);
  known_frame_ = {{tab.instance->generation, frame}};
  return frame;
}

Status ChromiumPublicationBrowser::size_window(const Owned& tab, bool* held) {
  auto window = call(tab.instance, "Browser.getWindowForTarget", {{"targetId", tab.target_id}}, "");
  if (!window) return fail(window.error());
  const json window_id = window->value("windowId", json());
  auto normal = call(tab.instance, "Browser.setWindowBounds",
                     {{"windowId", window_id}, {"bounds", {{"windowState", "normal"}}}}, "");
  if (!normal) return fail(normal.error());
  const json pin = {{"width", kInnerWidth}, {"height", kInnerHeight}, {"deviceScaleFactor", 0}, {"mobile", false}};
  // From the browser side only, so a page that does not answer still gets
  // its size.
  auto apply = [&](const Fit& fit) -> Status {
    auto sized = call(tab.instance, "Browser.setWindowBounds",
                      {{"windowId", window_id}, {"bounds", {{"width", fit.outer.first}, {"height", fit.outer.second}}}},
                      "");
    if (!sized) return fail(sized.error());
    // The override set before stays with the page; it is only renewed here,
    // and a page that cannot answer takes it once it can.
    if (fit.pinned) call(tab.instance, "Emulation.setDeviceMetricsOverride", pin, tab.session_id, kPageRead);
    return {};
  };
  std::optional<Fit> known;
  {
    std::lock_guard lock(mutex_);
    if (auto it = tabs_.find(tab.id); it != tabs_.end()) known = it->second.fit;
  }
  if (known) return apply(*known);

  // The outer size that gives the page its size: the frame around the page
  // is measured, and measured again after each change, once the page has
  // seen the new size (the frame need not be a whole number of pixels).
  struct Reading {
    int outer_width, outer_height, inner_width, inner_height;
    double scale;
    Frame frame() const { return {outer_width - inner_width, outer_height - inner_height, scale}; }
  };
  std::optional<Reading> last;
  bool unanswered = false;
  auto measure = [&](const std::optional<Reading>& before) -> Result<Reading> {
    const auto settle_until = std::chrono::steady_clock::now() + kResizeSettle;
    for (;;) {
      auto read = evaluate_isolated(tab, "[outerWidth, outerHeight, innerWidth, innerHeight, devicePixelRatio]",
                                    std::chrono::steady_clock::now() + kPageRead);
      if (!read) {
        unanswered = true;
        return fail(read.error());
      }
      if (!read->is_array() || read->size() != 5 ||
          !std::all_of(read->begin(), read->begin() + 4, [](const json& n) { return n.is_number_integer(); }) ||
          !(*read)[4].is_number() || (*read)[4].get<double>() <= 0)
        return fail("The window's size could not be read");
      const Reading m = {(*read)[0].get<int>(), (*read)[1].get<int>(), (*read)[2].get<int>(), (*read)[3].get<int>(),
                         (*read)[4].get<double>()};
      last = m;
      // The outer size may change first: the page's size is what counts.
      if (!before || m.inner_width != before->inner_width || m.inner_height != before->inner_height ||
          std::chrono::steady_clock::now() > settle_until)
        return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  };
  // A page that stops answering (a dialog, a busy script): the window is
  // sized by its frame alone.
  auto by_frame = [&]() -> Status {
    if (held) *held = true;
    Frame frame;
    if (last) {
      frame = last->frame();
    } else {
      auto other = browser_frame(tab);
      if (!other) return fail(other.error());
      frame = *other;
    }
    // At a fractional scale the frame read is rounded and the browser rounds
    // the window to whole device pixels, so the page's size would be off by
    // one: the window is made a pixel larger and the page pinned inside it.
    const bool fractional = frame.scale != std::floor(frame.scale);
    const int slack = fractional ? 1 : 0;
    const Fit fit{frame,
                  {kInnerWidth + frame.width + slack, kInnerHeight + frame.height + slack},
                  {kInnerWidth, kInnerHeight},
                  fractional};
    if (auto applied = apply(fit); !applied) return applied;
    remember_fit(tab.id, fit);
    return {};
  };
  auto fitted = [&](const Reading& m, bool pinned) {
    remember_fit(tab.id, Fit{m.frame(), {m.outer_width, m.outer_height}, {m.inner_width, m.inner_height}, pinned});
    return Status{};
  };

  auto m = measure(std::nullopt);
  if (!m) return unanswered ? by_frame() : fail(m.error());
  // The size asked for moves by what the page still lacks: the browser may
  // round a size it is given to whole device pixels.
  int width = m->outer_width, height = m->outer_height;
  // The reading whose page is the least above the wanted size.
  std::optional<Reading> best;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const Reading now = *m;
    if (now.inner_width == kInnerWidth && now.inner_height == kInnerHeight) return fitted(now, false);
    // A frame is never negative, nor larger than kMaxFrame: a reading
    // beyond that was taken before the page saw its size.
    width = std::clamp(width + kInnerWidth - now.inner_width, kInnerWidth, kInnerWidth + kMaxFrame);
    height = std::clamp(height + kInnerHeight - now.inner_height, kInnerHeight, kInnerHeight + kMaxFrame);
    auto sized = call(tab.instance, "Browser.setWindowBounds",
                      {{"windowId", window_id}, {"bounds", {{"width", width}, {"height", height}}}}, "");
    if (!sized) return fail(sized.error());
    m = measure(now);
    if (!m) return unanswered ? by_frame() : fail(m.error());
    const int over_width = m->inner_width - kInnerWidth, over_height = m->inner_height - kInnerHeight;
    if (over_width >= 0 && over_height >= 0 && over_width <= kPinSlack && over_height <= kPinSlack &&
        (!best || m->inner_height < best->inner_height))
      best = *m;
  }
  if (m->inner_width == kInnerWidth && m->inner_height == kInnerHeight) return fitted(*m, false);
  // No whole size fits (a fractional scale): the nearest one that holds the
  // page, and the page pinned to its size inside it. A window held further
  // off (a window manager keeping it on a small screen) keeps its size.
  if (!best) return fitted(*m, false);
  auto sized = call(tab.instance, "Browser.setWindowBounds",
                    {{"windowId", window_id}, {"bounds", {{"width", best->outer_width}, {"height", best->outer_height}}}},
                    "");
  if (!sized) return fail(sized.error());
  auto pinned_now = call(tab.instance, "Emulation.setDeviceMetricsOverride", pin, tab.session_id, kPageRead);
  if (!pinned_now) return fail(pinned_now.error());
  return fitted(*best, true);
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
  // The window exists: its record is answered even when it could not be
  // sized (window_update sizes it again). A page that did not answer just
  // now is not asked about the focus again: a window the browser has just
  // put in front has it.
  bool held = false;
  size_window(tab, &held);
  if (held) return tab_info(tab, !background);
  if (background) return tab_info(tab);
  // Its page answered while it was sized: a page still loading on a busy
  // machine may miss the focus read, but the window has the focus unless
  // the page says otherwise.
  return tab_info(tab, await_focus(tab).value_or(true));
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
  // All at once: a page that cannot say whether it has the focus holds up
  // only its own record, and only for a moment.
  std::vector<std::future<Result<json>>> records;
  for (std::uint64_t id : ids) {
    auto tab = owned_tab(id);
    if (!tab) continue;
    records.push_back(std::async(std::launch::async, [this, owned = std::move(*tab)] { return tab_info(owned); }));
  }
  json out = json::array();
  for (auto& record : records)
    if (auto info = record.get()) out.push_back(std::move(*info));
  return out;
}

Result<json> ChromiumPublicationBrowser::tabs_update(std::uint64_t tab_id, const json& data) {
  auto tab = owned_tab(tab_id);
  if (!tab) return fail(tab.error());
  if (auto url = data.find("url"); url != data.end() && url->is_string()) {
    if (!is_approved_destination(url->get<std::string>())) return fail(text(kUnapproved));
    auto parsed = parse_url(url->get<std::string>());
    if (!parsed) return fail(parsed.error());
    auto navigated = call(tab->instance, "Page.navigate", {{"url", parsed->text}}, tab->session_id, kNavigationStart);
    if (navigated) {
      if (const std::string error = string_member(*navigated, "errorText"); !error.empty()) return fail(error);
    } else if (navigated.error() != kNativeTimedOut) {
      return fail(navigated.error());
    }
    std::lock_guard lock(mutex_);
    if (auto it = tabs_.find(tab_id); it != tabs_.end()) {
      it->second.url = parsed->text;
      ++it->second.changes;
    }
  }
  if (auto active = data.find("active"); active != data.end() && active->is_boolean() && active->get<bool>()) {
    if (auto shown = call(tab->instance, "Target.activateTarget", {{"targetId", tab->target_id}}, ""); !shown)
      return fail(shown.error());
    if (auto front = call(tab->instance, "Page.bringToFront", json::object(), tab->session_id); !front)
      return fail(front.error());
    return tab_info(*tab, await_focus(*tab).value_or(false));
  }
  return tab_info(*tab);
}

Result<json> ChromiumPublicationBrowser::tabs_remove(std::uint64_t tab_id, const json&) {
  auto tab = owned_tab(tab_id);
  if (!tab) return fail(tab.error());
  if (auto closed = call(tab->instance, "Target.closeTarget", {{"targetId", tab->target_id}}, ""); !closed)
    return fail(closed.error());
  std::lock_guard lock(mutex_);
  if (auto it = tabs_.find(tab_id); it != tabs_.end()) it->second.closed = true;
  return json(nullptr);
}

// --- windows ---

Result<json> ChromiumPublicationBrowser::window_get(std::uint64_t tab_id, const json&) {
  auto tab = owned_tab(tab_id);
  if (!tab) return fail(tab.error());
  // From the browser side: the window's bounds less its frame, in the
  // page's device pixels. Maximized and full-screen windows read as normal.
  auto window = call(tab->instance, "Browser.getWindowForTarget", {{"targetId", tab->target_id}}, "");
  if (!window) return fail(window.error());
  const json bounds = window->value("bounds", json::object());
  const auto width = bounds.find("width"), height = bounds.find("height");
  if (width == bounds.end() || height == bounds.end() || !width->is_number_integer() || !height->is_number_integer())
    return fail("The window's size could not be read");
  std::optional<Fit> fit;
  {
    std::lock_guard lock(mutex_);
    if (auto it = tabs_.find(tab_id); it != tabs_.end()) fit = it->second.fit;
  }
  // The page's size where the window was sized, moved by the window's
  // change since (a frame need not be whole logical pixels); a pinned page
  // keeps its size whatever the window's.
  int inner_width = 0, inner_height = 0;
  double scale = 1;
  if (fit) {
    inner_width = fit->pinned ? kInnerWidth : fit->inner.first + width->get<int>() - fit->outer.first;
    inner_height = fit->pinned ? kInnerHeight : fit->inner.second + height->get<int>() - fit->outer.second;
    scale = fit->frame.scale;
  } else {
    auto frame = browser_frame(*tab);
    if (!frame) return fail(frame.error());
    inner_width = width->get<int>() - frame->width;
    inner_height = height->get<int>() - frame->height;
    scale = frame->scale;
  }
  const bool minimized = string_member(bounds, "windowState") == "minimized";
  return json{{"height", std::llround(inner_height * scale)},
              {"id", tab_id},
              {"state", minimized ? "minimized" : "normal"},
              {"width", std::llround(inner_width * scale)}};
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
  static const json kNoParams = json::object();
  const auto given = data.find("params");
  const json& params = given != data.end() ? *given : kNoParams;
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
  if (auto site = check_site(*tab); !site) return fail(site.error());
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
