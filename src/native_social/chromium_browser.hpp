#pragma once
// The publication browser on Chromium: one browser process for every
// publication window, one flat DevTools session per tab for its life.
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "native_social/chromium.hpp"
#include "native_social/publication_browser.hpp"

namespace buildloft::native_social {

class ChromiumPublicationBrowser final : public PublicationBrowser {
 public:
  ChromiumPublicationBrowser(BrowserConfig config, BrowserNeeds needs);
  ~ChromiumPublicationBrowser() override;

  Result<json> tabs_create(const json& data) override;
  Result<json> tabs_get(std::uint64_t tab_id, const json& data) override;
  Result<json> tabs_list(const json& data) override;
  Result<json> tabs_update(std::uint64_t tab_id, const json& data) override;
  Result<json> tabs_remove(std::uint64_t tab_id, const json& data) override;
  Result<json> window_get(std::uint64_t tab_id, const json& data) override;
  Result<json> window_update(std::uint64_t tab_id, const json& data) override;
  Result<json> debugger_attach(std::uint64_t tab_id, const json& data) override;
  Result<json> cdp(std::uint64_t tab_id, const json& data) override;
  Result<json> events(const json& data) override;
  void shutdown() override;

  // The running browser's process id; -1 when none runs.
  pid_t browser_pid();
  // A method call on the browser itself or on a tab's session, outside the
  // allowed list (tests and benchmarks).
  Result<json> raw_call(std::string_view method, const json& params, std::uint64_t tab_id = 0);
  // The limit of one protocol method from now on (tests).
  void set_method_limit(std::chrono::milliseconds limit) { method_limit_ms_ = limit.count(); }

  // File-chooser events of subscribed tabs that arrived, queued or not (tests).
  std::uint64_t file_choosers_seen();

  static constexpr std::size_t kMaxQueuedEvents = 100;

 private:
  // One run of the browser; a new one starts after it has gone.
  struct Instance {
    std::unique_ptr<Chromium> chromium;
    std::uint64_t generation = 0;
  };
  // What lies around a window's page: the frame (outer less inner size, in
  // logical pixels) and the device pixels per logical pixel.
  struct Frame {
    int width = 0;
    int height = 0;
    double scale = 1;
  };
  // How a window was last given its page size, so that it can be sized and
  // read again from the browser side, whatever its page is doing.
  struct Fit {
    Frame frame;
    std::pair<int, int> outer;  // the window size that gives the page its size
    std::pair<int, int> inner;  // the page's size in that window
    bool pinned = false;        // the page held at its size by an override
  };
  // An isolated script world: its context and the mark only it carries.
  struct World {
    std::int64_t context = 0;
    std::string mark;
  };
  struct Tab {
    // Held by the running browser (and by calls in flight) only, so a
    // browser that has gone is freed once replaced.
    std::weak_ptr<Instance> instance;
    std::uint64_t generation = 0;
    std::string target_id;
    std::string session_id;
    // The last address the browser reported; it reports none while a
    // navigation is on its way.
    std::string url;
    // Counts the browser's reports of a change to the target (address,
    // title); the site was last found approved at `approved_at` of them.
    std::uint64_t changes = 0;
    std::optional<std::uint64_t> approved_at;
    // Set once the window has been sized.
    std::optional<Fit> fit;
    // The program's script world in the document shown now.
    std::optional<World> world;
    bool closed = false;
    bool subscribed = false;
  };
  // A live tab, copied out of the table.
  struct Owned {
    std::uint64_t id = 0;
    std::shared_ptr<Instance> instance;
    std::string target_id;
    std::string session_id;
    bool subscribed = false;
  };

  Result<std::shared_ptr<Instance>> running_instance();
  Result<Owned> owned_tab(std::uint64_t tab_id);
  // One call with the method limit, or `limit` when given.
  Result<json> call(const std::shared_ptr<Instance>& instance, std::string_view method, const json& params,
                    const std::string& session, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Runs `expression` in the program's world of the page; every call it
  // makes ends by `deadline` (a page held by a dialog or a busy script
  // answers nothing).
  Result<json> evaluate_isolated(const Owned& tab, const std::string& expression,
                                 std::chrono::steady_clock::time_point deadline);
  // Whether the page has the focus; false when it cannot say within a moment.
  bool page_focused(const Owned& tab);
  Result<std::string> current_url(const Owned& tab);
  // Whether the tab still shows an approved site: asked of the browser once,
  // then taken as known until the browser reports a change to the target.
  Status check_site(const Owned& tab);
  // The record; `focused` when it was just read.
  Result<json> tab_info(const Owned& tab, std::optional<bool> focused = std::nullopt);
  // Waits a moment for a window brought forward to have the focus; whether it
  // has, or nothing when the page did not answer in time.
  std::optional<bool> await_focus(const Owned& tab);
  // Sets `held` when the page did not answer (it was sized by its frame).
  Status size_window(const Owned& tab, bool* held = nullptr);
  // A frame for a window whose page cannot be measured: another window's of
  // the same browser, or one measured on a blank window of its own.
  Result<Frame> browser_frame(const Owned& tab);
  void remember_fit(std::uint64_t tab_id, const Fit& fit);
  void on_event(std::uint64_t generation, const std::string& method, const json& params, const std::string& session);
  void on_close(std::uint64_t generation);

  BrowserConfig config_;
  BrowserNeeds needs_;
  std::atomic<std::int64_t> method_limit_ms_;
  std::mutex start_mutex_;  // one start or shutdown at a time
  std::mutex mutex_;        // the fields below
  std::shared_ptr<Instance> running_;
  std::uint64_t generations_ = 0;
  bool gone_ = true;  // the running instance's connection has closed
  std::map<std::uint64_t, Tab> tabs_;
  // The frame last measured around a page of the running browser.
  std::optional<std::pair<std::uint64_t, Frame>> known_frame_;
  std::uint64_t last_tab_id_ = 0;
  std::deque<json> events_;
  std::uint64_t choosers_seen_ = 0;
};

}  // namespace buildloft::native_social
