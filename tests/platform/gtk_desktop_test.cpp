// Real windows of the GTK desktop under the display: test pages on the
// packaged scheme calling through the bridge, the first size of a window,
// the folder picker, the pages' script dialogs, files dropped onto a page and
// remote windows whose page cannot load.
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/web_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/desktop_impl.hpp"
#include "support/https_fake.hpp"
#include "support/scratch.hpp"
#include "support/user_folders.hpp"

// Xlib last: its macros clash with names above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Bool
#undef None
#undef Status
#undef True
#undef False

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using buildloft::json;
using buildloft::Result;
using buildloft::platform::Call;
using buildloft::platform::Desktop;
using buildloft::platform::DesktopConfig;
using buildloft::platform::FolderDialogOptions;
using buildloft::platform::PageResponse;
using buildloft::platform::WindowConfig;

constexpr auto kPatience = 60s;  // for conditions on a busy machine

// Takes over the string: it is copied and then freed with g_free, so the caller must not use the
// pointer again. Null gives an empty string.
std::string GCharPtrOf(gchar* owned) {
  std::string out = owned ? owned : "";
  g_free(owned);
  return out;
}

// Starts an X server of this process's own, so that windows and pointer
// moves of tests running beside this one do not meet; it ends with the
// process. Sets DISPLAY; false when no server could be started.
bool start_own_display(const std::string& screen) {
  // The lock file is only a quick first look. Another process can take the same number between
  // this check and the start of the server; the server then fails to come up and the loop goes on
  // with the next number.
  for (int n = 400; n < 500; ++n) {
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    int ready[2];
    // The server reports through this pipe. O_CLOEXEC keeps the two original descriptors out of
    // programs started by exec; the server is handed the write end as descriptor 3 instead, the
    // number named after -displayfd.
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    // The child silences its output and puts the write end in place before exec. If exec fails it
    // leaves through _exit, which runs none of the exit handlers copied from the parent and
    // flushes none of its buffers.
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(ready[1], 3);
      const std::string display = ":" + std::to_string(n);
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    // The server writes its display number once it takes connections.
    std::string number;
    // Each byte may take up to 30 seconds. The loop also ends at a newline or at end of file, and
    // end of file can only be seen because the parent closed its own write end first; otherwise a
    // server that died at once would cost the full wait.
    pollfd p{ready[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 30000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    // With n = 400 a good start writes "400", and DISPLAY becomes ":400". Anything else, an empty
    // string included, counts as a failed start: the child is told to end and is reaped before the
    // next number is tried.
    if (number == std::to_string(n)) {
      ::setenv("DISPLAY", (":" + number).c_str(), 1);
      return true;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return false;
}

// One desktop whose loop runs on the test's thread while the test body runs
// on another, as the program's command threads do.
class DesktopTest : public ::testing::Test {
 protected:
  // The geometry of this process's own screen, when it starts one.
  explicit DesktopTest(std::string screen = "1280x800x24") : screen_(std::move(screen)) {}

  // The static local starts a server at most once per process, with the screen size of whichever
  // test comes first; later tests share it. A failed start is not fatal in itself: gtk_init_check
  // then tries the DISPLAY already in the environment, and the test is skipped only if that fails
  // too.
  void SetUp() override {
    // The first display this process opens is the one it keeps.
    static const bool own = gdk_display_get_default() == nullptr && start_own_display(screen_);
    (void)own;
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    folder_ = buildloft::testing::scratch_folder("gtk-desktop");
  }

  // The page served at buildloft://localhost/<name>.
  void page(const std::string& name, const std::string& html) {
    // The lock is needed because serve_packaged looks pages up while the loop runs, and a test may
    // add one at that time.
    std::lock_guard lock(m_);
    pages_[name] = html;
  }
  // A command whose answer waits until release() gives it.
  void hold(const std::string& command) {
    std::lock_guard lock(m_);
    // A null function marks the command as held. on_call tests only whether the entry exists, and
    // then stores the caller's reply in it.
    held_[command] = nullptr;
  }
  // The stored reply is taken out under the lock but called after it is let go, since it runs the
  // desktop's code. The entry stays in the map with a null function, so later calls of the command
  // are held as well. When no call is waiting, the answer is dropped.
  void release(const std::string& command, json answer) {
    std::function<void(buildloft::Result<buildloft::ordered_json>)> reply;
    {
      std::lock_guard lock(m_);
      reply = std::exchange(held_[command], nullptr);
    }
    if (reply) reply(std::move(answer));
  }
  // What the test answers to a page's command; null when none is set.
  void answer(const std::string& command, std::function<json(const json&)> fn) {
    // Commands without an entry here are answered with null, so a page's invoke resolves even when
    // the test does not care about its value.
    std::lock_guard lock(m_);
    answers_[command] = std::move(fn);
  }

  // The calling thread runs the loop and stays in desktop_->run until an exit is requested, while
  // the body runs on a worker started from the run callback. A failed ASSERT in the body only
  // returns from the body, so the clean-up of dialogs and the request to exit still follow and the
  // loop ends for a failing test too.
  void run(const std::function<void()>& body) {
    desktop_ = buildloft::platform::gtk::make_gtk_desktop();
    DesktopConfig config;
    config.app_id = "io.quorlenix.buildloft.tests";
    config.product_name = "Buildloft tests";
    config.version = "0";
    // The slash after the host belongs to the prefix, so a host that merely begins with
    // "localhost" does not match.
    config.is_program_page = [](std::string_view url) { return url.starts_with("buildloft://localhost/"); };
    config.opener_allows = opener_allows_;
    config.serve_packaged = [this](std::string_view url) {
      PageResponse r;
      std::lock_guard lock(m_);
      // The page's name is what follows the last slash. A query in the URL would stay part of that
      // name, so "start.html?again" is not found under "start.html" and gets the 404.
      auto it = pages_.find(std::string(url.substr(url.rfind('/') + 1)));
      if (it == pages_.end()) {
        r.status = 404;
        return r;
      }
      r.headers = {{"Content-Type", "text/html"}};
      r.body = it->second;
      return r;
    };
    // The order inside matters: find the answer, compute it, record the call, wake the waiting
    // test, and only then reply. A page that waits for one answer before making its next call
    // therefore finds the first one recorded already.
    config.on_call = [this](Call call) {
      json out = nullptr;
      std::function<json(const json&)> fn;
      {
        // The function is copied out and called without the lock, so that it may take its time or
        // use m_ itself.
        std::lock_guard lock(m_);
        if (auto it = answers_.find(call.command); it != answers_.end()) fn = it->second;
      }
      if (fn) out = fn(call.args);
      bool hold = false;
      {
        std::lock_guard lock(m_);
        // Held calls are recorded as well, so a test can wait until a call has arrived and decide
        // later when to answer it.
        calls_.emplace_back(call.command, call.args);
        documents_[call.command] = call.caller.document;
        if (held_.contains(call.command)) {
          // There is room for one waiting reply per command: a further held call takes the place
          // of the one before.
          held_[call.command] = std::move(call.reply);
          hold = true;
        }
      }
      cv_.notify_all();
      if (!hold) call.reply(std::move(out));
    };
    config.data_dir = folder_ / "web-data";
    config.cache_dir = folder_ / "web-cache";
    // A failure here returns before the worker exists, so there is no thread to join.
    ASSERT_TRUE(desktop_->build(std::move(config)));
    std::thread worker;
    desktop_->run([&] {
      worker = std::thread([&] {
        body();
        // Whatever the body left open is answered, so that no caller waits on.
        gui([] {
          for (GtkWindow* d : file_choosers()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
          for (GtkWindow* d : message_boxes()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
        });
        // Comes after the dialogs are answered, because gui() needs a loop that still runs.
        desktop_->request_exit(0);
      });
    });
    // Set before the join: a gui() call on the worker may be waiting for a task that will not run
    // any more. It polls this flag and gives up, which lets the join finish.
    loop_ended_ = true;
    worker.join();
    desktop_->shutdown();
  }

  // Runs f on the GUI thread and waits for its result; a default result
  // and a failure once the loop has ended (on SIGTERM, say).
  template <class F>
  auto gui(F f) -> decltype(f()) {
    using R = decltype(f());
    // Shared with the posted task, because this function can give up and return while the task is
    // still queued. A promise on the stack would be gone by the time the task ran.
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    desktop_->post([done, f = std::move(f)]() mutable {
      // A void function has no value to hand over, so it is called first and the promise is then
      // set empty; the waiting side is the same for both kinds.
      if constexpr (std::is_void_v<R>) {
        f();
        done->set_value();
      } else {
        done->set_value(f());
      }
    });
    // The wait is cut into slices of 100 ms so that the end of the loop is noticed. It must not be
    // entered on the GUI thread, which would then wait for a task that only it can run.
    while (result.wait_for(100ms) != std::future_status::ready) {
      if (loop_ended_) {
        ADD_FAILURE() << "the desktop's loop ended";
        return R();
      }
    }
    return result.get();
  }

  // The arguments of the next call of `command` from a page.
  std::optional<json> next_call(const std::string& command, std::chrono::seconds patience = kPatience) {
    std::unique_lock lock(m_);
    std::optional<json> found;
    // The predicate is tried before the first wait, so a call that came earlier is found at once.
    // It takes the oldest match and leaves other commands queued; two windows that both call
    // "ready" are thus matched by two calls of this function. When patience runs out the result is
    // empty.
    cv_.wait_for(lock, patience, [&] {
      for (auto it = calls_.begin(); it != calls_.end(); ++it) {
        if (it->first != command) continue;
        found = std::move(it->second);
        // Erasing invalidates the iterator, so the search has to end here.
        calls_.erase(it);
        return true;
      }
      return false;
    });
    return found;
  }

  // Polls `check` on the GUI thread until it holds.
  bool until(const std::function<bool()>& check, std::chrono::seconds patience = kPatience) {
    // The pause between two tries is spent on the test's thread, which leaves the loop free to
    // handle the very events the check is waiting for. check itself has to return quickly, as it
    // does block the loop.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (gui(check)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void open_window(const std::string& label, const std::string& page_name, double width, double height,
                   std::optional<double> min_width = {}, std::optional<double> min_height = {}, bool program = true) {
    WindowConfig wc;
    wc.label = label;
    wc.url = "buildloft://localhost/" + page_name;
    // The title is more than decoration: toplevel() and view_of() find the window by the text
    // "window " followed by the label.
    wc.title = "window " + label;
    wc.width = width;
    wc.height = height;
    wc.min_width = min_width;
    wc.min_height = min_height;
    wc.program_page = program;
    ASSERT_TRUE(desktop_->create_window(wc));
  }

  // Searches by the title that open_window sets. The caller owns the list but not the windows in
  // it, so only the list is freed. The pointer returned holds no reference and should be used in
  // the same turn of the GUI thread, before anything can destroy the window.
  static GtkWindow* toplevel(const std::string& label) {
    GtkWindow* found = nullptr;
    GList* list = gtk_window_list_toplevels();
    for (GList* it = list; it; it = it->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
      if (title && title == "window " + label) found = GTK_WINDOW(it->data);
    }
    g_list_free(list);
    return found;
  }

  // Only visible choosers count, so one that is hidden but not yet destroyed is not taken for an
  // open picker. Like the other window searches it has to run on the GUI thread, through gui() or
  // until().
  static std::vector<GtkWindow*> file_choosers() {
    std::vector<GtkWindow*> out;
    GList* list = gtk_window_list_toplevels();
    for (GList* it = list; it; it = it->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
        out.push_back(GTK_WINDOW(it->data));
    g_list_free(list);
    return out;
  }

  static std::vector<GtkWindow*> message_boxes() {
    std::vector<GtkWindow*> out;
    GList* list = gtk_window_list_toplevels();
    for (GList* it = list; it; it = it->next)
      if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
        out.push_back(GTK_WINDOW(it->data));
    g_list_free(list);
    return out;
  }

  static std::string box_text(GtkWindow* box) {
    gchar* text = nullptr;
    // g_object_get hands out a fresh copy of a string property, which GCharPtrOf frees.
    g_object_get(box, "text", &text, nullptr);
    return GCharPtrOf(text);
  }
  static std::string box_detail(GtkWindow* box) {
    gchar* text = nullptr;
    g_object_get(box, "secondary-text", &text, nullptr);
    return GCharPtrOf(text);
  }
  // Clicks the button of a question's choice (numbered from the left).
  static void press(GtkWindow* box, int choice) {
    // The choice is also the response id, so press(box, 1) clicks the button registered for
    // response 1. Going through the button rather than sending the response also tests that the
    // button exists and is connected.
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), choice)));
  }

  // For windows whose title is not built from their label. The web view is expected as the
  // window's direct child; if the window is missing or its child is something else, the result is
  // null.
  static WebKitWebView* view_of_titled(const std::string& title) {
    GtkWindow* w = nullptr;
    GList* list = gtk_window_list_toplevels();
    for (GList* it = list; it; it = it->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
      if (t && t == title) w = GTK_WINDOW(it->data);
    }
    g_list_free(list);
    GtkWidget* child = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
  }

  static WebKitWebView* view_of(const std::string& label) {
    GtkWindow* w = toplevel(label);
    GtkWidget* child = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
  }

  // What `script` evaluates to in the page of window `label`, as text.
  std::optional<std::string> evaluate(const std::string& label, const std::string& script) {
    using Answer = std::promise<std::optional<std::string>>;
    // The answer comes in two hops. gui() only starts the evaluation and returns; the result
    // arrives later in a callback, while this thread waits on the future. Waiting inside gui()
    // would block the loop that has to deliver the callback.
    auto done = std::make_shared<Answer>();
    auto result = done->get_future();
    gui([&] {
      WebKitWebView* view = view_of(label);
      if (!view) return done->set_value(std::nullopt);
      webkit_web_view_evaluate_javascript(
          view, script.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* r, gpointer data) {
            // The callback owns the heap copy of the shared pointer and frees it on both paths.
            // That copy keeps the promise alive even if the wait below has already timed out.
            const std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(data));
            GError* error = nullptr;
            // A script that throws gives no value but an error. The caller sees an empty optional,
            // the same as for a missing window or a timeout, so a test that needs to tell them
            // apart has to return text from its script.
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), r, &error);
            if (!value) {
              g_clear_error(&error);
              return (*answer)->set_value(std::nullopt);
            }
            (*answer)->set_value(GCharPtrOf(jsc_value_to_string(value)));
            g_object_unref(value);
          },
          new std::shared_ptr<Answer>(done));
    });
    if (result.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  std::string screen_;
  // Refuses every address by default. A test that wants another rule has to set it before run(),
  // which copies it into the configuration.
  std::function<bool(std::string_view)> opener_allows_ = [](std::string_view) { return false; };
  fs::path folder_;
  std::unique_ptr<Desktop> desktop_;
  // Guards the maps below and calls_, which the test body and the desktop's callbacks share.
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::function<json(const json&)>> answers_;
  std::map<std::string, std::function<void(buildloft::Result<buildloft::ordered_json>)>> held_;
  // In order of arrival; next_call takes entries out, so what is left shows which calls nobody has
  // asked for yet.
  std::deque<std::pair<std::string, json>> calls_;
  // The document of the last call of each command.
  std::map<std::string, std::uint64_t> documents_;
  // Written by the thread that ran the loop and polled by gui() on the others without taking m_,
  // hence atomic.
  std::atomic<bool> loop_ended_{false};
};

// A page that says when it has loaded.
const char* kReadyPage = R"(<!doctype html><title>ready</title><body>
<script>window.__BUILDLOFT__.invoke('ready', {});</script>)";

// A screen smaller than the main window's size.
class SmallScreenTest : public DesktopTest {
 protected:
  // The size counts only if this process has not started its server yet. The test below therefore
  // works out its expectations from the work area it finds rather than from these numbers.
  SmallScreenTest() : DesktopTest("1024x700x24") {}
};

TEST_F(SmallScreenTest, FirstSizeFitsTheMonitorsWorkAreaAndKeepsTheMinimum) {
  page("ready.html", kReadyPage);
  struct Case {
    const char* label;
    double width, height;
    std::optional<double> min_width, min_height;
  };
  // The main window's size, one larger than any screen, and one that fits.
  const Case cases[] = {{"main", 1400, 900, 960, 600}, {"huge", 4000, 3000, 300, 200}, {"small", 420, 300, {}, {}}};
  run([&] {
    for (const Case& c : cases) {
      open_window(c.label, "ready.html", c.width, c.height, c.min_width, c.min_height);
      // Measured only after the page has loaded and called, so the window has been created and
      // shown by then.
      ASSERT_TRUE(next_call("ready")) << c.label;
      auto [size, area] = gui([&] {
        GtkWindow* w = toplevel(c.label);
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        GdkRectangle work{};
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        // The work area comes from the monitor the window is really on, because a panel or a
        // display inherited from the environment may leave less room than the whole screen.
        gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(w))),
                                 &work);
        return std::pair{std::pair{width, height}, std::pair{work.width, work.height}};
      });
      // The request is first cut to the work area and then raised to the minimum, so the minimum
      // has the last word. If all of 1024 x 700 is free, "main" becomes max(min(1400, 1024), 960)
      // = 1024 wide and max(min(900, 700), 600) = 700 high, while "small" keeps its 420 x 300.
      const int want_width = std::max(std::min(static_cast<int>(c.width), area.first),
                                      static_cast<int>(c.min_width.value_or(0)));
      const int want_height = std::max(std::min(static_cast<int>(c.height), area.second),
                                       static_cast<int>(c.min_height.value_or(0)));
      EXPECT_EQ(size, (std::pair{want_width, want_height}))
          << c.label << " asked " << c.width << " x " << c.height << " on a work area of " << area.first << " x "
          << area.second;
    }
  });
}

TEST_F(DesktopTest, OnePickerPerWindowModalToItASecondRequestAnswersCancelled) {
  page("ready.html", kReadyPage);
  run([&] {
    open_window("main", "ready.html", 500, 400);
    open_window("other", "ready.html", 500, 400);
    ASSERT_TRUE(next_call("ready"));
    ASSERT_TRUE(next_call("ready"));
    FolderDialogOptions options;
    options.directory = true;
    options.default_path = folder_.string();
    // pick_files does not return until the picker is answered, so each request gets a thread of
    // its own and the body stays free to look at the dialogs. The lambda refers to options, which
    // outlives the requests that are waited for here.
    auto first = std::async(std::launch::async, [&] { return desktop_->pick_files("main", options); });
    ASSERT_TRUE(until([] { return file_choosers().size() == 1; })) << "no picker showed";
    const auto [modal, transient] = gui([] {
      GtkWindow* d = file_choosers().at(0);
      return std::pair{gtk_window_get_modal(d) != FALSE, gtk_window_get_transient_for(d) == toplevel("main")};
    });
    EXPECT_TRUE(modal);
    EXPECT_TRUE(transient) << "the picker belongs to the window that asked";

    // A second request for the same window: answered as cancelled at once,
    // no second picker, the first still waiting for the user.
    auto second = std::async(std::launch::async, [&] { return desktop_->pick_files("main", options); });
    ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready) << "the second request waits";
    auto answer = second.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json(nullptr));
    EXPECT_EQ(gui([] { return file_choosers().size(); }), 1u);
    // A wait of zero only asks whether the first request has been answered yet.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

    // Another window has a picker of its own.
    auto other = std::async(std::launch::async, [&] { return desktop_->pick_files("other", options); });
    // Two pickers now, since the one of the main window is still open.
    ASSERT_TRUE(until([] { return file_choosers().size() == 2; }));
    EXPECT_TRUE(gui([] {
      for (GtkWindow* d : file_choosers())
        if (gtk_window_get_transient_for(d) == toplevel("other")) return true;
      return false;
    }));

    // Once the user closes it, the window can ask again.
    gui([] {
      for (GtkWindow* d : file_choosers())
        if (gtk_window_get_transient_for(d) == toplevel("main"))
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    });
    ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
    // Cancelling is a success whose value is null. value_or turns an error into the text "failed",
    // which can never equal null, so one comparison covers both.
    EXPECT_EQ(first.get().value_or("failed"), json(nullptr));
    auto again = std::async(std::launch::async, [&] { return desktop_->pick_files("main", options); });
    // The count is two again because the other window's picker has stayed open all along.
    ASSERT_TRUE(until([] { return file_choosers().size() == 2; })) << "a new request after the first closed";
    gui([] {
      for (GtkWindow* d : file_choosers()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(again.get().value_or("failed"), json(nullptr));
    EXPECT_EQ(other.get().value_or("failed"), json(nullptr));
  });
}

// A page that follows "tick": it reports every number it got, in order, and
// reloads itself when asked to.
const char* kTickPage = R"(<!doctype html><title>ticks</title><body><script>
const seen = [];
let big = 0;
const b = window.__BUILDLOFT__;
b.listen('tick', (e) => {
  const p = e.payload;
  if (p.reload) { location.reload(); return; }
  if (p.big !== undefined) big = p.big.length; else seen.push(p.n);
  if (p.last) b.invoke(document.title === 'ticks' ? 'seen' : 'unexpected', { seen, big });
}).then(() => b.invoke(location.pathname.endsWith('other.html') ? 'other-listening' : 'listening', {}));
setInterval(() => { if (location.pathname.endsWith('other.html')) b.invoke('other-count', { count: seen.length }); }, 100);
</script>)";

TEST_F(DesktopTest, EventsReachTheListeningPagesOnceInOrderAndNotANewDocument) {
  page("ticks.html", kTickPage);
  page("other.html", kTickPage);
  // Protects changes alone, which the watcher fills while the body reads it; the fixture's m_ has
  // nothing to do with it.
  std::mutex m;
  std::vector<std::pair<std::string, std::uint64_t>> changes;
  run([&] {
    // Registered before the first window opens, so that the number of its very first document is
    // not missed. The label is copied because it arrives as a view.
    desktop_->watch_documents([&](std::string_view label, std::uint64_t document) {
      std::lock_guard lock(m);
      changes.emplace_back(std::string(label), document);
    });
    open_window("main", "ticks.html", 500, 400);
    // The page's listen() reaches the test as an ordinary call and is answered with null. Nothing
    // in this fixture registers the listener, so the test does it by hand further down with the
    // handler number found in the arguments.
    auto listen = next_call("plugin:event|listen");
    ASSERT_TRUE(listen);
    ASSERT_TRUE(next_call("listening"));
    // The other window's page follows "tick" too, but the shell was never told.
    open_window("other", "other.html", 500, 400);
    ASSERT_TRUE(next_call("other-listening"));
    ASSERT_TRUE(desktop_->listen("main", "tick", (*listen)["handler"].get<std::uint64_t>()));

    // Many small events from several threads in turn, one larger than a
    // batch, and events nobody listens to.
    constexpr int kTicks = 20000;
    std::vector<std::thread> emitters;
    std::mutex order;
    int next = 0;
    // Four threads compete for one lock that covers both the number and its events. Whichever
    // thread gets it, the numbers go out in rising order, which is what makes a single expected
    // list possible. Incrementing outside the lock would let two threads send out of turn.
    for (int t = 0; t < 4; ++t)
      emitters.emplace_back([&] {
        for (;;) {
          std::lock_guard lock(order);
          if (next == kTicks) return;
          // Sent just before tick 10000. The text is 6 << 20 = 6291456 characters long, and the
          // page keeps only its length, so the report stays small.
          if (next == kTicks / 2) desktop_->emit("tick", json{{"big", std::string(6 << 20, 'b')}});
          desktop_->emit("tock", json{{"n", next}});
          // last is true for n = 19999 alone. The page answers it with one call that holds
          // everything it has seen so far.
          desktop_->emit("tick", json{{"n", next}, {"last", next + 1 == kTicks}});
          ++next;
        }
      });
    for (auto& e : emitters) e.join();
    auto seen = next_call("seen");
    ASSERT_TRUE(seen);
    std::vector<int> expected(kTicks);
    for (int i = 0; i < kTicks; ++i) expected[i] = i;
    // Comparing the whole list with 0 to 19999 rules out lost, repeated and reordered events in
    // one go.
    EXPECT_EQ((*seen)["seen"].get<std::vector<int>>(), expected);
    EXPECT_EQ((*seen)["big"], 6 << 20);
    auto count = next_call("other-count");
    ASSERT_TRUE(count);
    EXPECT_EQ((*count)["count"], 0) << "a window that does not listen got events";

    // To one window: only that window's listeners, in order with the rest.
    desktop_->emit_to("other", "tick", json{{"n", -1}, {"last", true}});
    // 20000 goes to one window by label and 20001 to all listeners. Both have to follow the
    // numbers already seen, and the -1 sent to the other window must not turn up among them.
    desktop_->emit_to("main", "tick", json{{"n", kTicks}});
    desktop_->emit("tick", json{{"n", kTicks + 1}, {"last", true}});
    seen = next_call("seen");
    ASSERT_TRUE(seen);
    expected.push_back(kTicks);
    expected.push_back(kTicks + 1);
    EXPECT_EQ((*seen)["seen"].get<std::vector<int>>(), expected);

    // A reload: a new document, numbered anew, without the old one's listeners.
    std::uint64_t first = 0;
    {
      std::lock_guard lock(m_);
      first = documents_["listening"];
    }
    // Zero is what the map gives for a command that was never called, so this also shows that the
    // page's document was recorded.
    EXPECT_GT(first, 0u);
    // The page reloads itself on this event. Its new document listens in script and calls
    // "listening" again, but this time the test does not register it with the desktop, so no event
    // should reach it.
    desktop_->emit("tick", json{{"reload", true}});
    ASSERT_TRUE(next_call("listening"));
    std::uint64_t second = 0;
    {
      std::lock_guard lock(m_);
      second = documents_["listening"];
    }
    EXPECT_GT(second, first);
    {
      std::lock_guard lock(m);
      EXPECT_NE(std::find(changes.begin(), changes.end(), std::pair<std::string, std::uint64_t>{"main", first}),
                changes.end());
      EXPECT_NE(std::find(changes.begin(), changes.end(), std::pair<std::string, std::uint64_t>{"main", second}),
                changes.end());
    }
    desktop_->emit("tick", json{{"n", 0}, {"last", true}});
    // That nothing comes can only be shown by waiting, so this wait is 2 seconds instead of the
    // usual minute.
    EXPECT_FALSE(next_call("seen", 2s)) << "a new document got an event it did not listen to";
  });
}

// Large calls next to small ones, sent without waiting; then the ticket of a
// large call used twice, a made-up one, its answer claimed twice, a ticket
// left unused, and one left unused by a reload.
const char* kLargeCallPage = R"(<!doctype html><title>large</title><body><script>
const B = window.__BUILDLOFT__;
const channel = window.webkit.messageHandlers.buildloft;
const status = (p) => p.then((r) => r.status, (e) => 'failed: ' + e);
(async () => {
  if (sessionStorage.getItem('reloaded')) {
    B.invoke('after-reload', {});
    return;
  }
  const plain = 'p'.repeat(3 << 20);
  const escaped = 'e'.repeat(3 << 20) + '\u00e9\u{1F600}"\\\n\u0001';
  const answers = await Promise.all([B.invoke('big', { text: plain }), B.invoke('small', { n: 1 }),
    B.invoke('big', { text: escaped }), B.invoke('small', { n: 2 })]);
  const ticket = await channel.postMessage('large-call');
  const post = (t, cmd) => fetch('ipc://localhost/' + t, { method: 'POST', body: JSON.stringify({ cmd, args: {} }) });
  const first = await status(post(ticket, 'posted'));
  const again = await status(post(ticket, 'posted-again'));
  const forged = await status(post('0123456789abcdef0123456789abcdef', 'forged'));
  const got = await status(fetch('ipc://localhost/' + ticket));
  const claim = (t) => channel.postMessage('large-answer ' + t).then((v) => v, (e) => 'refused: ' + e.message);
  const answer = await claim(ticket);
  const claimedAgain = await claim(ticket);
  const claimedForged = await claim('0123456789abcdef0123456789abcdef');
  await B.invoke('report', { same: [answers[0] === plain, answers[2] === escaped], small: [answers[1], answers[3]],
    first, again, forged, got, answer, claimedAgain, claimedForged });
  // A ticket never used lapses: the call behind it goes on. Another, then a
  // reload: the new page's calls are not held up.
  await channel.postMessage('large-call');
  await B.invoke('behind-unused-ticket', {});
  await channel.postMessage('large-call');
  sessionStorage.setItem('reloaded', '1');
  location.reload();
})();
</script>)";

TEST_F(DesktopTest, LargeCallsArriveWholeInOrderAndTheirTicketsServeOnce) {
  page("large.html", kLargeCallPage);
  // Both commands send back what they were given, which lets the page compare the text after a
  // full round trip and match each answer with its call.
  answer("big", [](const json& args) { return args["text"]; });
  answer("small", [](const json& args) { return args["n"]; });
  run([&] {
    open_window("main", "large.html", 500, 400);
    const auto report = next_call("report");
    ASSERT_TRUE(report);
    // Each text is 3 << 20 = 3145728 characters or a little more. The second one ends in accented,
    // astral, quoted and control characters, so it comes back equal only if encoding and escaping
    // hold in both directions.
    EXPECT_EQ((*report)["same"], json::parse("[true, true]"));
    EXPECT_EQ((*report)["small"], json::parse("[1, 2]"));
    // The first post of a ticket is accepted without a body, status 204. A second use, a made-up
    // ticket and a plain GET all get 403.
    EXPECT_EQ((*report)["first"], 204);
    // "posted" has no answer set, so on_call replies null, and the claim hands the answer over as
    // JSON text. A second claim of it is refused just like one for a ticket that never existed.
    EXPECT_EQ((*report)["answer"], "null");
    EXPECT_EQ((*report)["claimedAgain"], "refused: Unknown call");
    EXPECT_EQ((*report)["claimedForged"], "refused: Unknown call");
    EXPECT_EQ((*report)["again"], 403);
    EXPECT_EQ((*report)["forged"], 403);
    EXPECT_EQ((*report)["got"], 403);
    {
      std::lock_guard lock(m_);
      std::vector<std::string> order;
      for (const auto& [command, args] : calls_) order.push_back(command);
      // next_call has already taken "report" out. What remains shows that the small calls did not
      // overtake the large ones sent before them, and that neither "posted-again" nor "forged"
      // ever reached a handler.
      EXPECT_EQ(order, (std::vector<std::string>{"big", "small", "big", "small", "posted"}));
    }
    // The page took a ticket and left it unused before this call, so it can arrive only after that
    // ticket has lapsed. The patience of next_call has to be longer than the lapse.
    EXPECT_TRUE(next_call("behind-unused-ticket"));
    EXPECT_TRUE(next_call("after-reload"));
  });
}

// Answers whose top-level members hold bytes, to a small call and to a
// large one: the page gets each member as a Uint8Array beside the rest.
const char* kBytesPage = R"(<!doctype html><title>bytes</title><body><script>
const B = window.__BUILDLOFT__;
const same = (a, n) => a instanceof Uint8Array && a.length === n && a.every((v, i) => v === (i * 7 + (i >> 8)) % 256);
const shown = (answer, n) => [same(answer.body, n), same(answer.also, 3), answer.status, answer.nested];
(async () => {
  const small = await B.invoke('bytes', { n: 256 });
  const none = await B.invoke('bytes', { n: 0 });
  const big = await B.invoke('bytes', { n: 3 << 20, pad: 'x'.repeat(2 << 20) });
  // The reply itself: the text, then each member's name and ticket; a ticket
  // serves once, a made-up one never.
  const channel = window.webkit.messageHandlers.buildloft;
  const [text, ...members] = await channel.postMessage(JSON.stringify({ cmd: 'bytes', args: { n: 3 }, bytes: false }));
  const status = (t) => fetch('ipc://localhost/' + t).then((r) => r.status, (e) => 'failed: ' + e);
  const tickets = [await status(members[1]), await status(members[1]), await status('0123456789abcdef0123456789abcdef')];
  await B.invoke('report', { small: shown(small, 256), none: shown(none, 0), big: shown(big, 3 << 20),
    reply: [JSON.parse(text), [members[0], members[2]].sort()], tickets });
})();
</script>)";

TEST_F(DesktopTest, AnswersBytesMembersReachThePageAsBytes) {
  page("bytes.html", kBytesPage);
  answer("bytes", [](const json& args) {
    // The page checks with the same formula. Byte 1 is 7, byte 256 is (1792 + 1) mod 256 = 1 while
    // byte 0 is 0: the shifted term makes neighbouring blocks of 256 differ, so a lost or swapped
    // block would be noticed.
    const auto bytes_of = [](std::size_t n) {
      std::vector<std::uint8_t> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) % 256);
      return json::binary(std::move(out));
    };
    // Two binary members stand beside a number and a nested object, to show that several byte
    // members travel together and that the others keep their values.
    json out = json::object();
    out["status"] = 200;
    out["body"] = bytes_of(args["n"].get<std::size_t>());
    out["also"] = bytes_of(3);
    out["nested"] = json{{"text", "kept"}};
    return out;
  });
  run([&] {
    open_window("main", "bytes.html", 500, 400);
    const auto report = next_call("report");
    ASSERT_TRUE(report);
    const json expected = json::parse(R"([true, true, 200, {"text": "kept"}])");
    EXPECT_EQ((*report)["small"], expected);
    // With n = 0 the body is empty but must still be a Uint8Array of length 0; the page's check
    // fails for null or a missing member.
    EXPECT_EQ((*report)["none"], expected);
    // Here pad makes the call itself over 2 MiB, and the body of the answer is 3 MiB.
    EXPECT_EQ((*report)["big"], expected);
    // Posted straight to the message handler, this call shows the reply before the bridge script
    // puts it together: byte members are null in the text, and each name follows with its ticket.
    // The page sorts the names, as their order is not part of the promise.
    EXPECT_EQ((*report)["reply"], json::parse(R"([{"status": 200, "body": null, "also": null, "nested": {"text": "kept"}}, ["also", "body"]])"));
    // The first member's ticket is fetched twice and gives 200, then 403; the made-up one gives
    // 403 as well.
    EXPECT_EQ((*report)["tickets"], json::parse("[200, 403, 403]"));
  });
}

// Answer bytes are held only while their page can fetch them: an answer
// that came after its page got a new document keeps none, bytes a page never
// fetches lapse, and one window's unused ticket holds up no other window.
const char* kUnclaimedPage = R"(<!doctype html><title>unclaimed</title><body><script>
const B = window.__BUILDLOFT__;
const channel = window.webkit.messageHandlers.buildloft;
(async () => {
  if (sessionStorage.getItem('reloaded')) {
    B.invoke('after-reload', {});
    return;
  }
  // Answered with bytes that are never fetched.
  await channel.postMessage(JSON.stringify({ cmd: 'bytes', args: {}, bytes: false }));
  await B.invoke('unclaimed', {});
  // Answered only after the reload below.
  channel.postMessage(JSON.stringify({ cmd: 'slow-bytes', args: {}, bytes: false }));
  sessionStorage.setItem('reloaded', '1');
  location.reload();
})();
</script>)";

// Takes a ticket and does nothing with it, so the window has a large call waiting until the ticket
// lapses or the window goes.
const char* kTicketPage = R"(<!doctype html><title>ticket</title><body><script>
window.webkit.messageHandlers.buildloft.postMessage('large-call');
</script>)";

// Makes one small call, whose arrival shows that this window is not held up.
const char* kCallPage = R"(<!doctype html><title>call</title><body><script>
window.__BUILDLOFT__.invoke('other-window', {});
</script>)";

TEST_F(DesktopTest, AnswerBytesAreHeldOnlyWhileTheirPageCanFetchThem) {
  page("unclaimed.html", kUnclaimedPage);
  page("ticket.html", kTicketPage);
  page("call.html", kCallPage);
  // The body is 1 << 20 bytes, a round amount that can be compared with what the desktop says it
  // holds.
  const auto bytes = [](const json&) {
    json out = json::object();
    out["body"] = json::binary(std::vector<std::uint8_t>(1 << 20, 7));
    return out;
  };
  answer("bytes", bytes);
  // Set before the page is opened, so that even an early call finds its entry and is kept waiting.
  hold("slow-bytes");
  // Long enough for any machine's load; then short, for bytes to lapse.
  buildloft::platform::gtk::set_large_call_lapses(600000, 600000);
  run([&] {
    open_window("main", "unclaimed.html", 500, 400);
    ASSERT_TRUE(next_call("unclaimed"));
    // Exactly the one answer the page has asked for and not fetched. Read through gui(), because
    // the desktop's state belongs to its own thread.
    EXPECT_EQ(gui([&] { return buildloft::platform::gtk::held_answer_bytes(*desktop_); }), std::size_t{1} << 20);
    // Once this call is seen, its reply is stored in held_. It belongs to the document that the
    // reload is about to replace.
    ASSERT_TRUE(next_call("slow-bytes"));
    ASSERT_TRUE(next_call("after-reload"));
    // The reload let go of the bytes before it; the answer to the old
    // document keeps none.
    EXPECT_EQ(gui([&] { return buildloft::platform::gtk::held_answer_bytes(*desktop_); }), 0u);
    // The answer reaches the GUI thread after the release: a main-loop turn later, nothing is held.
    release("slow-bytes", bytes(json::object()));
    // The script's result has to pass through the main loop, and so comes back after the answer
    // posted before it has been handled. Without this turn the zero below could be read too early.
    ASSERT_TRUE(evaluate("main", "'turned'"));
    EXPECT_EQ(gui([&] { return buildloft::platform::gtk::held_answer_bytes(*desktop_); }), 0u);

    // Bytes never fetched lapse.
    buildloft::platform::gtk::set_large_call_lapses(600000, 200);
    ASSERT_TRUE(evaluate("main", "window.webkit.messageHandlers.buildloft.postMessage("
                                 "JSON.stringify({ cmd: 'bytes', args: {}, bytes: false })); 'asked'"));
    ASSERT_TRUE(next_call("bytes"));
    EXPECT_TRUE(until([&] { return buildloft::platform::gtk::held_answer_bytes(*desktop_) == 0; }));
    buildloft::platform::gtk::set_large_call_lapses(600000, 600000);

    // A ticket the page never uses holds up only its own window.
    open_window("ticket", "ticket.html", 300, 200);
    ASSERT_TRUE(until([&] { return buildloft::platform::gtk::waiting_large_calls(*desktop_) == 1; }));
    open_window("other", "call.html", 300, 200);
    // The call arrives while the first window's ticket is still unused, as the count of 1 right
    // after it shows.
    ASSERT_TRUE(next_call("other-window"));
    EXPECT_EQ(gui([&] { return buildloft::platform::gtk::waiting_large_calls(*desktop_); }), 1u);
    // Closing the window has to drop its waiting call at once; the lapse is far too long to
    // explain a count of zero here.
    ASSERT_TRUE(desktop_->close("ticket"));
    EXPECT_TRUE(until([&] { return buildloft::platform::gtk::waiting_large_calls(*desktop_) == 0; }));
  });
  // The lapses are set without naming a desktop and so outlast this test. Shorter ones are put in
  // place again for the tests that follow in the same process.
  buildloft::platform::gtk::set_large_call_lapses(10000, 60000);
}

// The pointer of the display, driven through XTEST as a user's hand would.
class Pointer {
 public:
  // Opens a connection of its own instead of borrowing GDK's, so the body's thread can send events
  // while GTK uses its connection on the GUI thread. If the display cannot be opened or has no
  // XTEST, the object converts to false, and move() and button() must not be called.
  Pointer() : display_(XOpenDisplay(nullptr)) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (display_ && !XTestQueryExtension(display_, &event, &error, &major, &minor)) {
      XCloseDisplay(display_);
      display_ = nullptr;
    }
  }
  ~Pointer() {
    if (display_) XCloseDisplay(display_);
  }
  explicit operator bool() const { return display_ != nullptr; }
  void move(int x, int y) {
    // A screen of -1 means the one the pointer is on, and the delay of 0 sends the event at once.
    // Xlib buffers requests, so without the flush the motion could wait until some later call.
    XTestFakeMotionEvent(display_, -1, x, y, 0);
    XFlush(display_);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? 1 : 0, 0);
    XFlush(display_);
  }

 private:
  Display* display_;
};

// A window offering local files for dragging, and what became of its drags.
struct DragSource {
  // The fields are used on the GUI thread only, by the signal handlers and through gui() and
  // until(), so the struct needs no lock.
  GtkWidget* window = nullptr;
  // What the source hands over when the target asks for the data; filled before each drag.
  std::vector<std::string> uris;
  GdkDragContext* drag = nullptr;  // while a drag runs
  bool ended = false, failed = false;
};

// A document refuses drops unless it cancels both dragenter and dragover. The default of drop
// itself is cancelled too, since the browser would otherwise open the file in place of the page.
const char* kDropHandlers = R"(
for (const type of ['dragenter', 'dragover']) document.addEventListener(type, (e) => {
  e.preventDefault();
  e.dataTransfer.dropEffect = 'copy';
});
document.addEventListener('drop', (e) => {
  e.preventDefault();
  if (window.onDropped) window.onDropped();
});
)";

TEST_F(DesktopTest, FilesDroppedOntoAProgramPageReachTheAssetAllowList) {
  Pointer pointer;
  if (!pointer) GTEST_SKIP() << "no XTEST on this display";
  const fs::path files = folder_ / "files";
  fs::create_directories(files / "folder");
  // One transparent pixel.
  const unsigned char png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                               0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                               0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                               0xda, 0x63, 0x64, 0x60, 0xf8, 0x5f, 0x0f, 0x00, 0x02, 0x87, 0x01, 0x80, 0xeb, 0x47,
                               0xba, 0x92, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // Four copies of one picture, so whether the page can show one depends on permission and not on
  // the contents.
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"})
    std::ofstream(files / name, std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
  // The target is relative: link.png leads to a.png in the same folder, so dropping the link
  // resolves to the path of a.png.
  fs::create_symlink("a.png", files / "link.png");

  page("drop.html", std::string("<!doctype html><title>drop</title><body style='margin:0;height:100vh'><script>") +
                        kDropHandlers + R"(
const B = window.__BUILDLOFT__;
window.onDropped = async () => {
  const paths = await B.invoke('dropped', {});
  const statuses = {};
  for (const p of paths) {
    statuses[p] = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('shown');
      img.onerror = () => resolve('refused');
      img.src = B.convertFileSrc(p);
    });
  }
  B.invoke('statuses', { statuses });
};
B.invoke('ready', {});
</script>)");
  // Shown in a window without the bridge: it takes the drop but may show nothing.
  page("plain.html", std::string("<!doctype html><title>plain</title><body style='margin:0;height:100vh'><script>") +
                         kDropHandlers + "</script>");
  const std::string a = (files / "a.png").string(), b = (files / "b.png").string(), c = (files / "c.png").string(),
                    d = (files / "d.png").string(), link = (files / "link.png").string(),
                    dir = (files / "folder").string();
  // The page is given all six paths, dropped or not, and tries to load each one as an image.
  answer("dropped", [&](const json&) { return json::array({a, b, c, d, link, dir}); });

  run([&] {
    DragSource source;
    open_window("main", "drop.html", 600, 400);
    open_window("plain", "plain.html", 600, 300, {}, {}, false);
    ASSERT_TRUE(next_call("ready"));
    gui([&] {
      // The three windows must not overlap, or a drop would land on the wrong one. main is 400
      // high from the top, plain starts at 440, and the source starts at x = 700, to the right of
      // both windows of width 600.
      gtk_window_move(toplevel("main"), 0, 0);
      gtk_window_move(toplevel("plain"), 0, 440);
      source.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(source.window), "drag source");
      gtk_window_set_default_size(GTK_WINDOW(source.window), 200, 200);
      gtk_window_move(GTK_WINDOW(source.window), 700, 100);
      // An event box has a window of its own for button and motion events, which the drag source
      // needs.
      GtkWidget* box = gtk_event_box_new();
      gtk_container_add(GTK_CONTAINER(source.window), box);
      gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
      gtk_drag_source_add_uri_targets(box);
      g_signal_connect(box, "drag-data-get",
                       G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer s) {
                         // GTK expects a list that ends in null. The pointers lead into the
                         // strings of uris, which stay unchanged while a drag runs.
                         std::vector<gchar*> list;
                         for (auto& u : static_cast<DragSource*>(s)->uris) list.push_back(u.data());
                         list.push_back(nullptr);
                         gtk_selection_data_set_uris(data, list.data());
                       }),
                       &source);
      g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer s) {
                         static_cast<DragSource*>(s)->drag = context;
                       }),
                       &source);
      g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer s) {
                         static_cast<DragSource*>(s)->ended = true;
                         static_cast<DragSource*>(s)->drag = nullptr;
                       }),
                       &source);
      g_signal_connect(box, "drag-failed",
                       G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer s) -> gboolean {
                         static_cast<DragSource*>(s)->failed = true;
                         // FALSE says the failure has not been dealt with, so GTK still ends the
                         // drag in its usual way.
                         return FALSE;
                       }),
                       &source);
      gtk_widget_show_all(source.window);
    });
    // Where a window's middle is on the screen, once it is there.
    auto middle = [&](std::function<GtkWindow*()> which) {
      // Stays at -1, -1 if the window never appears, in which case the EXPECT has already reported
      // it.
      std::pair<int, int> at{-1, -1};
      EXPECT_TRUE(until([&] {
        // The window is found through a function and not passed as a pointer, because looking it
        // up is also a GTK call and has to happen on the GUI thread.
        GtkWindow* w = which();
        GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
        if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
        int x = 0, y = 0, width = 0, height = 0;
        gdk_window_get_origin(gdk, &x, &y);
        gtk_window_get_size(w, &width, &height);
        // The origin is in screen coordinates, the same ones XTEST uses. A window of 600 x 400 at
        // the top left corner gives 300, 200.
        at = {x + width / 2, y + height / 2};
        return true;
      }));
      return at;
    };
    // Drags `paths` from the source onto the window `label` and drops them there.
    auto drop = [&](const std::string& label, const std::vector<std::string>& paths) {
      gui([&] {
        source.uris.clear();
        for (const auto& p : paths) source.uris.push_back(GCharPtrOf(g_filename_to_uri(p.c_str(), nullptr, nullptr)));
        // Cleared before the button goes down; otherwise the flags of the previous drag would
        // satisfy the waits below.
        source.ended = source.failed = false;
      });
      const auto from = middle([&] { return GTK_WINDOW(source.window); });
      const auto to = middle([&] { return toplevel(label); });
      pointer.move(from.first, from.second);
      pointer.button(true);
      int x = from.first, y = from.second;
      // Each try moves three more pixels to the left with the button held, until drag-begin has
      // stored the context. x keeps the place reached, and the way to the target starts from
      // there.
      ASSERT_TRUE(until([&] {
        pointer.move(x -= 3, y);  // past the drag threshold
        return source.drag != nullptr;
      })) << "no drag began";
      // Ten equal steps along a straight line: from x = 780 to 300 the first one lands on 780 - 48
      // = 732. The windows on the way see motion as from a hand instead of one jump.
      for (int i = 1; i <= 10; ++i) pointer.move(x + (to.first - x) * i / 10, y + (to.second - y) * i / 10);
      // The page says it takes the drop once it has seen the drag.
      int wiggle = 0;
      ASSERT_TRUE(until([&] {
        // The pointer alternates between two neighbouring pixels, so each try is a real motion
        // that makes the target look at the drag again. A selected action other than 0 means that
        // the target has agreed; letting go earlier would end in a refused drop.
        pointer.move(to.first + (++wiggle % 2), to.second);
        return source.drag && gdk_drag_context_get_dest_window(source.drag) &&
               gdk_drag_context_get_selected_action(source.drag) != 0;
      })) << "the window " << label << " never took the drag";
      // Letting go of the button is the drop itself; the data is then fetched through
      // drag-data-get before drag-end sets the flag.
      pointer.button(false);
      ASSERT_TRUE(until([&] { return source.ended; })) << "the drag never ended";
      EXPECT_FALSE(gui([&] { return source.failed; })) << "the drop onto " << label << " failed";
    };

    // The window without the bridge goes first, so a permission wrongly given for c.png would
    // already be there when the page in main tries it.
    drop("plain", {c});
    // The three stand for the three cases: the link adds a.png but not its own path, the folder
    // adds nothing, and d.png is a plain file. b.png is never dropped, although it lies beside
    // them.
    drop("main", {link, dir, d});
    ASSERT_TRUE(next_call("dropped")) << "the page saw no drop";
    auto statuses = next_call("statuses");
    ASSERT_TRUE(statuses);
    // Dropped regular files by their canonical paths; not their links, their
    // siblings, folders, or files dropped onto a window without the bridge.
    const std::map<std::string, std::string> expected = {{a, "shown"},      {b, "refused"},    {c, "refused"},
                                                         {d, "shown"},      {link, "refused"}, {dir, "refused"}};
    for (const auto& [path, status] : expected) EXPECT_EQ((*statuses)["statuses"][path], status) << path;
    // The signal handlers hold the address of source, a local of this body, so the widget has to
    // go before the body returns.
    gui([&] { gtk_widget_destroy(source.window); });
  });
}

TEST_F(DesktopTest, AResultWindowMovesAndDownloadsWhatItCannotShow) {
  buildloft::testing::HttpsFake site({"127.0.0.1"}, buildloft::testing::Transport::plain_http);
  ASSERT_TRUE(site.start());
  site.on("GET", "/page.html", buildloft::testing::FakeAnswer{.body = "<p>result</p>", .content_type = "text/html"});
  site.on("GET", "/data.bin",
          buildloft::testing::FakeAnswer{.body = "raw bytes", .content_type = "application/x-buildloft-unknown"});
  buildloft::testing::ScopedEnv env;
  env.set("HOME", (folder_ / "home").string());
  env.set("XDG_CONFIG_HOME", (folder_ / "config").string());
  fs::create_directories(folder_ / "home");
  fs::create_directories(folder_ / "config");
  // The download folder is looked up in this file. With HOME and XDG_CONFIG_HOME both inside the
  // scratch folder, nothing is written to the folders of the person running the test.
  std::ofstream(folder_ / "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  const fs::path fetched = folder_ / "home/Fetched";
  fs::create_directories(fetched);
  // A file of the same name is there already, so the download has to find another name or
  // overwrite it.
  std::ofstream(fetched / "data.bin") << "older";
  run([&] {
    WindowConfig w;
    w.label = "assistant-asset";
    w.url = site.url("/page.html");
    w.title = "Assistant result";
    w.program_page = false;
    w.download_unsupported = true;
    ASSERT_TRUE(desktop_->create_window(w));
    // The first page has been asked for before the window is sent elsewhere, so the navigation
    // below moves a window in use.
    ASSERT_TRUE(until([&] { return site.journal().size() >= 1; }));
    // A label without a window is reported as a failure and asks the site for nothing.
    EXPECT_FALSE(desktop_->navigate("nowhere", site.url("/data.bin")));
    ASSERT_TRUE(desktop_->navigate("assistant-asset", site.url("/data.bin")));
    // Asked first, naming the file and the site.
    ASSERT_TRUE(until([] { return message_boxes().size() == 1; })) << "no question before the download";
    EXPECT_EQ(gui([] { return box_text(message_boxes().at(0)); }), "Download \u201c" "data.bin\u201d from 127.0.0.1?");
    // Response 1 agrees to the download and response 0 declines it.
    gui([] { press(message_boxes().at(0), 1); });
    // Downloaded beside the older file of that name, which stays.
    ASSERT_TRUE(until([&] {
      // Compares the contents and not just the name, because the file can exist before its bytes
      // have been written.
      std::ifstream in(fetched / "data (1).bin");
      std::string text;
      std::getline(in, text);
      return text == "raw bytes";
    })) << "nothing was downloaded";
    std::ifstream older(fetched / "data.bin");
    std::string text;
    std::getline(older, text);
    EXPECT_EQ(text, "older");
  });
  site.stop();
}

}  // namespace

// A remote window's page moves it only within the origins it was sent to,
// and nothing is written before the user agrees to a download.
TEST_F(DesktopTest, ARemoteWindowStaysOnItsOriginsAndAsksBeforeItDownloads) {
  using buildloft::testing::FakeAnswer;
  buildloft::testing::HttpsFake site({"127.0.0.1"}, buildloft::testing::Transport::plain_http);
  buildloft::testing::HttpsFake elsewhere({"127.0.0.1"}, buildloft::testing::Transport::plain_http);
  ASSERT_TRUE(site.start());
  ASSERT_TRUE(elsewhere.start());
  site.on("GET", "/page.html", FakeAnswer{.body = "<title>page</title><p>page</p>", .content_type = "text/html"});
  site.on("GET", "/next.html", FakeAnswer{.body = "<title>next</title><p>next</p>", .content_type = "text/html"});
  // The attachment header makes this a download whatever its type is.
  site.on("GET", "/run-me.desktop",
          FakeAnswer{.headers = {{"Content-Disposition", "attachment; filename=\"run-me.desktop\""}},
                     .body = "[Desktop Entry]\nExec=sh -c id\n", .content_type = "application/x-desktop"});
  elsewhere.on("GET", "/other.html", FakeAnswer{.body = "<title>other</title>", .content_type = "text/html"});
  // This redirect stays within the other origin, while the one on the next line starts on the
  // window's own site and leaves it. The second kind is the harder one, as its first address is
  // allowed.
  elsewhere.on("GET", "/away.html", FakeAnswer{.status = 302, .headers = {{"Location", elsewhere.url("/other.html")}}});
  site.on("GET", "/hop.html", FakeAnswer{.status = 302, .headers = {{"Location", elsewhere.url("/other.html")}}});
  buildloft::testing::ScopedEnv env;
  env.set("HOME", (folder_ / "home").string());
  env.set("XDG_CONFIG_HOME", (folder_ / "config").string());
  fs::create_directories(folder_ / "config");
  std::ofstream(folder_ / "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  const fs::path fetched = folder_ / "home/Fetched";
  fs::create_directories(fetched);
  run([&] {
    WindowConfig w;
    w.label = "ecosystem-portal";
    w.url = site.url("/page.html");
    w.title = "Quorlenix Ecosystem";
    w.program_page = false;
    ASSERT_TRUE(desktop_->create_window(w));
    auto uri = [&] { return gui([] { const char* u = webkit_web_view_get_uri(view_of_titled("Quorlenix Ecosystem"));
                                     return std::string(u ? u : ""); }); };
    // Waits for the title and for the end of loading together: a title alone can already be there
    // while the page still loads.
    auto shown = [&](const std::string& title) {
      return until([&] {
        WebKitWebView* v = view_of_titled("Quorlenix Ecosystem");
        return v && !webkit_web_view_is_loading(v) && webkit_web_view_get_title(v) &&
               std::string_view(webkit_web_view_get_title(v)) == title;
      });
    };
    ASSERT_TRUE(shown("page"));
    // Script navigations to another origin, directly and through a redirect
    // of the window's own site or of the other: refused, asked nothing.
    for (const std::string& away : {elsewhere.url("/other.html"), site.url("/hop.html"), elsewhere.url("/away.html")}) {
      SCOPED_TRACE(away);
      // Emptied for each address, so a request for other.html from the round before cannot satisfy
      // the wait below.
      elsewhere.clear_journal();
      ASSERT_TRUE(gui([&] {
        // Started without a callback, since the test watches for the effect and not for a result.
        // evaluate() cannot serve here: it looks for a title made from the label, and this window
        // has a title of its own.
        webkit_web_view_evaluate_javascript(view_of_titled("Quorlenix Ecosystem"),
                                            ("location.href = '" + away + "'").c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return true;
      }));
      // The request does reach the other site in all three rounds; what is refused is showing its
      // page. Waiting for the request also makes sure the address is checked after the attempt and
      // not before it began.
      ASSERT_TRUE(until([&] {
        for (const auto& r : elsewhere.journal())
          if (r.path == "/other.html") return true;
        return false;
      })) << "the other site was never asked";
      ASSERT_TRUE(until([&] { return !webkit_web_view_is_loading(view_of_titled("Quorlenix Ecosystem")); }));
      EXPECT_EQ(uri(), site.url("/page.html"));
      // An ordinary page of another origin is refused silently and must not turn into an offer to
      // download it or to open it in a browser.
      EXPECT_TRUE(gui([] { return message_boxes().empty(); }));
    }
    // Its own site it may go to.
    ASSERT_TRUE(gui([&] {
      webkit_web_view_evaluate_javascript(view_of_titled("Quorlenix Ecosystem"), "location.href = 'next.html'", -1,
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
      return true;
    }));
    ASSERT_TRUE(shown("next"));
    // Every way a page starts a download: asked first; nothing written until yes.
    struct Way {
      const char* what;
      const char* script;
      const char* name;
      int choice;
    };
    // The two refusals come first and the agreement last. That way the folder has to be empty at
    // every question, and any file found in a later round must come from a download that was
    // declined.
    const Way ways[] = {
        {"an attachment", "location.href = 'run-me.desktop'", "run-me.desktop", 0},
        {"a download link", "const a = document.createElement('a'); a.href = 'next.html'; a.download = 'page.desktop';"
                            " document.body.append(a); a.click()", "page.desktop", 0},
        {"an attachment, agreed to", "location.href = 'run-me.desktop'", "run-me.desktop", 1},
    };
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      const int choice = way.choice;
      ASSERT_TRUE(gui([&] {
        webkit_web_view_evaluate_javascript(view_of_titled("Quorlenix Ecosystem"), way.script, -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return true;
      }));
      ASSERT_TRUE(until([] { return message_boxes().size() == 1; })) << "no question before the download";
      EXPECT_EQ(gui([] { return box_text(message_boxes().at(0)); }),
                std::string("Download \u201c") + way.name + "\u201d from 127.0.0.1?");
      EXPECT_EQ(gui([] { return box_detail(message_boxes().at(0)); }),
                "The file is saved in " + fetched.string() + ". It is not opened.");
      // Checked while the question is still open, when not even a partial file may exist.
      EXPECT_TRUE(fs::is_empty(fetched));
      gui([&] { press(message_boxes().at(0), choice); });
      // The next round waits for exactly one box, so this one has to be gone before it starts.
      ASSERT_TRUE(until([] { return message_boxes().empty(); }));
    }
    ASSERT_TRUE(until([&] { return fs::exists(fetched / "run-me.desktop"); })) << "the agreed download was not saved";
    // One entry in all: the agreed file, with no temporary file left beside it and nothing from
    // the two refusals.
    EXPECT_EQ(std::distance(fs::directory_iterator(fetched), fs::directory_iterator()), 1);
    // None of the three downloads has moved the window off the page that started them.
    EXPECT_EQ(uri(), site.url("/next.html"));
  });
  site.stop();
  elsewhere.stop();
}

TEST_F(DesktopTest, NavigationFilterSeesFramesAndScriptNavigationsAndDestroyIsToldOnce) {
  // Gives the filter two kinds of navigation besides the first load: the frame's, and after 50 ms
  // one made by script to a scheme that the filter below does not accept.
  page("remote.html", R"(<!doctype html><title>remote</title><body><iframe src="frame.html"></iframe>
<script>setTimeout(() => { location.href = "quorlenix-buildloft://auth/callback?code=a&state=b"; }, 50);</script>)");
  page("frame.html", "<!doctype html><title>frame</title>");
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  std::atomic<int> destroyed{0};
  run([&] {
    WindowConfig wc;
    wc.label = "ecosystem-sign-in";
    wc.url = "buildloft://localhost/remote.html";
    wc.title = "window ecosystem-sign-in";
    wc.program_page = false;
    wc.center = true;
    wc.dead_end_scheme = "quorlenix-buildloft";
    wc.navigation_filter = [&](const std::string& url) {
      // The desktop calls this filter while the body reads the same list through saw(), so both
      // take the lock.
      std::lock_guard lock(seen_mutex);
      seen.push_back(url);
      return url.starts_with("buildloft://localhost/");
    };
    wc.on_destroyed = [&] { ++destroyed; };
    ASSERT_TRUE(desktop_->create_window(wc));
    auto saw = [&](const std::string& url) {
      std::lock_guard lock(seen_mutex);
      return std::find(seen.begin(), seen.end(), url) != seen.end();
    };
    ASSERT_TRUE(until([&] { return saw("quorlenix-buildloft://auth/callback?code=a&state=b"); }));
    EXPECT_TRUE(saw("buildloft://localhost/remote.html"));
    EXPECT_TRUE(saw("buildloft://localhost/frame.html"));
    // Refused: the window stays on its page.
    EXPECT_TRUE(desktop_->has_window("ecosystem-sign-in"));
    // A refused navigation must not be mistaken for the end of the window.
    EXPECT_EQ(destroyed, 0);
    ASSERT_TRUE(desktop_->close("ecosystem-sign-in"));
    ASSERT_TRUE(until([&] { return !desktop_->has_window("ecosystem-sign-in"); }));
    EXPECT_EQ(destroyed, 1);
    // A second close finds no window, returns false and must not report the destruction again.
    EXPECT_FALSE(desktop_->close("ecosystem-sign-in"));
  });
  // Looked at once more after run(), because the shutdown at its end would be another chance to
  // report the same window twice.
  EXPECT_EQ(destroyed, 1);
}

// Every way a page's content can move its window, each from the page shown
// first: a program window stays on it; only its own reload loads it again.
TEST_F(DesktopTest, AProgramWindowGoesOnlyWhereTheShellLoadsItAndToItsOwnReloads) {
  page("start.html", R"(<!doctype html><title>start</title><body>
<a id="relative" href="?reloaded=1">rel</a> <a id="path" href="/other.html">prog</a>
<a id="fragment" href="#part">part</a> <a id="blank" href="other.html" target="_self">self</a>
<a id="remote" href="https://example.invalid/">remote</a>
<form id="form" action="other.html" method="get"><input name="q" value="1"></form>)");
  page("other.html", "<!doctype html><title>other</title>");
  // Most of the addresses belong to the program's own scheme, so a filter that only asked whether
  // the target is a program page would let them through.
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"a relative link", "document.getElementById('relative').click()"},
      {"a path link", "document.getElementById('path').click()"},
      {"a fragment link", "document.getElementById('fragment').click()"},
      {"a link with a target", "document.getElementById('blank').click()"},
      {"a remote link", "document.getElementById('remote').click()"},
      {"a script address", "location.href = 'other.html'"},
      {"an assigned address", "location.assign('start.html?again')"},
      {"a replaced address", "location.replace('/other.html')"},
      {"a window opened on itself", "window.open('other.html', '_self')"},
      {"a form", "document.getElementById('form').submit()"},
      {"a refresh", "document.head.insertAdjacentHTML('beforeend', '<meta http-equiv=\"refresh\" content=\"0;url=other.html\">')"},
      {"a history step", "history.back()"},
  };
  run([&] {
    // The same attempts are made in two windows, to show that the rule does not hang on the label
    // "main".
    for (const std::string label : {"main", "social-console"}) {
      SCOPED_TRACE(label);
      open_window(label, "start.html", 800, 600);
      const std::string start = "buildloft://localhost/start.html";
      ASSERT_TRUE(until([&] {
        WebKitWebView* view = view_of(label);
        return view && webkit_web_view_get_title(view) && std::string_view(webkit_web_view_get_title(view)) == "start" &&
               !webkit_web_view_is_loading(view);
      }));
      // The property lives on the page's global object, which any load replaces, even one of the
      // same address. Finding it later proves that the document stayed; finding it undefined
      // proves a fresh one.
      ASSERT_EQ(evaluate(label, "window.kept = 'yes'; 'set'"), "set");
      for (const auto& [what, script] : attempts) {
        // The string at the end gives the script a result that always converts to text, whatever
        // the attempt itself evaluates to.
        ASSERT_TRUE(evaluate(label, script + "; 'tried'")) << what;
        // The decision comes before the answer of a script run after it.
        EXPECT_EQ(evaluate(label, "location.href + ' ' + String(window.kept)"), start + " yes") << what;
        // The page's own idea of its address and the web view's are both checked. Even the
        // fragment link, which loads nothing, must leave the address without "#part".
        EXPECT_EQ(gui([&] { return std::string(webkit_web_view_get_uri(view_of(label))); }), start) << what;
      }
      // Its own reload loads it again, at the same address.
      ASSERT_TRUE(evaluate(label, "location.reload(); 'reloading'"));
      // Right after the reload a script may still run in the old page or fail in between, so the
      // question is repeated. An empty optional never equals the expected text and simply leads to
      // another try.
      bool reloaded = false;
      for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
           !reloaded && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
        reloaded = evaluate(label, "location.href + ' ' + String(window.kept)") == start + " undefined";
      EXPECT_TRUE(reloaded) << "the page's reload did not load it again";
      // A reload after a history entry of another program page loads nothing.
      ASSERT_EQ(evaluate(label, "window.kept = 'again'; 'set'"), "set");
      // pushState changes the address without loading anything, so the reload that follows asks
      // for other.html, which the shell never loaded into this window.
      ASSERT_TRUE(evaluate(label, "history.pushState({}, '', 'other.html'); location.reload(); 'tried'"));
      EXPECT_EQ(evaluate(label, "document.title + ' ' + String(window.kept)"), "start again");
      ASSERT_TRUE(until([&] { return !webkit_web_view_is_loading(view_of(label)); }));
      // Asked once right away and once more after loading has settled: a reload that was merely
      // slow would pass the first check and fail this one.
      EXPECT_EQ(evaluate(label, "document.title + ' ' + String(window.kept)"), "start again");
      ASSERT_TRUE(desktop_->close(label));
      ASSERT_TRUE(until([&] { return !desktop_->has_window(label); }));
    }
  });
}

// A program page's target=_blank link (the texts it links up) goes to the
// browser only through the question that shows its address, wrapped within
// the screen however long.
TEST_F(DesktopTest, AProgramPagesNewWindowLinksAskFirstWithTheWholeAddress) {
  // The program's own rule takes the place of the fixture's refusal. It has to be set here, before
  // run() copies it.
  opener_allows_ = [](std::string_view url) { return buildloft::platform::opener_allows(url); };
  const std::string long_path(600, 'x');
  page("links.html", "<!doctype html><title>links</title><body><a id=\"long\" target=\"_blank\" href=\"HTTPS://Evil.Example/"
                         + long_path + "\">docs</a><a id=\"script\" target=\"_blank\" href=\"javascript:alert(1)\">js</a>");
  run([&] {
    open_window("main", "links.html", 800, 600);
    ASSERT_TRUE(until([&] {
      WebKitWebView* view = view_of("main");
      return view && webkit_web_view_get_title(view) && std::string_view(webkit_web_view_get_title(view)) == "links";
    }));
    // The script link is clicked first. The single box that shows up afterwards belongs to the
    // long address, so a javascript: link leads to no question at all.
    ASSERT_TRUE(evaluate("main", "document.getElementById('script').click(); 'clicked'"));
    ASSERT_TRUE(evaluate("main", "document.getElementById('long').click(); 'clicked'"));
    ASSERT_TRUE(until([] { return message_boxes().size() == 1; })) << "no question";
    EXPECT_EQ(gui([] { return box_text(message_boxes().at(0)); }), "Open this address in your browser?");
    EXPECT_EQ(gui([] { return box_detail(message_boxes().at(0)); }),
              "https://evil.example/" + long_path + "\n\nSite: evil.example");
    // Before its first layout a widget reports a width of 1, which would pass the comparison below
    // without saying anything.
    ASSERT_TRUE(until([] {
      GtkWindow* box = message_boxes().at(0);
      return gtk_widget_get_mapped(GTK_WIDGET(box)) && gtk_widget_get_allocated_width(GTK_WIDGET(box)) > 1;
    }));
    // 1280 is the width of the screen that the fixture starts by default. 600 letters without a
    // space would make the box far wider if the text were not broken inside a word.
    EXPECT_LE(gui([] { return gtk_widget_get_allocated_width(GTK_WIDGET(message_boxes().at(0))); }), 1280);
    // Response 0 declines, so no browser is started by the test.
    gui([] { press(message_boxes().at(0), 0); });
    ASSERT_TRUE(until([] { return message_boxes().empty(); }));
    EXPECT_EQ(gui([] { return std::string(webkit_web_view_get_uri(view_of("main"))); }), "buildloft://localhost/links.html");
  });
}

TEST_F(DesktopTest, OpenPathStartsTheDefaultProgramWithoutWaitingForIt) {
  // A private desktop: one program, the default for MP4 files, that writes
  // the path it was given and stays until the test lets it go.
  buildloft::testing::ScopedEnv env;
  // With the user's data and configuration folders both private, the default for MP4 files is the
  // one written below and not the choice of the person running the test.
  const fs::path data = folder_ / "xdg-data", config = folder_ / "xdg-config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  env.set("XDG_DATA_HOME", data.string());
  env.set("XDG_CONFIG_HOME", config.string());
  const fs::path opener = folder_ / "opener.sh", seen = folder_ / "seen", release = folder_ / "release";
  // The script writes to a temporary name and then renames it, so once "seen" exists it is
  // complete. After that it sleeps in a loop until "release" appears, which keeps it running while
  // the test looks at the result of open_path.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << ".tmp' && mv '" << seen.string()
                        << ".tmp' '" << seen.string() << "'\nwhile [ ! -e '" << release.string()
                        << "' ]; do sleep 0.05; done\n";
  fs::permissions(opener, fs::perms::owner_all);
  std::ofstream(data / "applications" / "buildloft-open-test.desktop")
      << "[Desktop Entry]\nType=Application\nName=Open test\nExec=" << opener.string()
      << " %f\nMimeType=video/mp4;\nNoDisplay=true\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nvideo/mp4=buildloft-open-test.desktop\n";
  // A space, a letter of two bytes and a "#" are in the name on purpose: the path would arrive
  // changed if it were split into words, or passed on as a URI that nobody decodes.
  const fs::path clip = folder_ / "a clip \xc3\xbc #1.mp4";
  // The length is given because the content begins with null bytes, where a C string would end.
  // These are the first bytes of an MP4 file, so the type found from the content agrees with the
  // suffix.
  std::ofstream(clip) << std::string("\0\0\0\x20" "ftypisom", 12);

  run([&] {
    // The program cannot end before the test creates "release", which happens only further down.
    // An open_path that waited for it would therefore hang here.
    auto opened = desktop_->open_path(clip.string());
    ASSERT_TRUE(opened) << opened.error();
    // Answered while the program still runs; it was handed the exact path.
    EXPECT_FALSE(fs::exists(release));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Created even if "seen" never came, so that the script does not stay behind after a failure.
    std::ofstream{release};
    std::ifstream in(seen);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, clip.string());

    // The path has to be absolute and has to exist; both failures come back as errors and start
    // nothing.
    EXPECT_FALSE(desktop_->open_path("relative/clip.mp4"));
    EXPECT_FALSE(desktop_->open_path((folder_ / "missing.mp4").string()));
    // A type no program is set to open: the one text callers tell apart.
    const fs::path unknown = folder_ / "data.buildloft-none";
    // The length is explicit because there is a null byte in the middle.
    std::ofstream(unknown) << std::string("\x01\x02\x03\x00\xfe\xff", 6);
    auto none = desktop_->open_path(unknown.string());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), buildloft::platform::kNoDefaultApplication);
    // The media origin opened with the web context.
    EXPECT_TRUE(desktop_->media_origin().starts_with("http://127.0.0.1:")) << desktop_->media_origin();
  });
}

// Docks group windows by their class, which the desktop entry names.
TEST_F(DesktopTest, WindowsCarryTheIdentifierAsTheirClass) {
  page("ready.html", kReadyPage);
  run([&] {
    open_window("main", "ready.html", 400, 300);
    ASSERT_TRUE(next_call("ready"));
    const auto [name, klass] = gui([] {
      GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(toplevel("main")));
      XClassHint hint{};
      std::pair<std::string, std::string> out;
      // Reads the property from the X server, where a dock would find it. Both strings are
      // allocated by Xlib and are copied into out before they are freed. If there is no window or
      // no hint, out keeps two empty strings and the comparisons below fail.
      if (w && XGetClassHint(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), &hint)) {
        out = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
      return out;
    });
    EXPECT_EQ(name, "io.quorlenix.buildloft.tests");
    EXPECT_EQ(klass, "io.quorlenix.buildloft.tests");
  });
}

namespace {

// The page asks through every kind of script dialog in turn and reports each answer.
const char* kAskingPage = R"(<!doctype html><title>asking</title><body><script>
const b = window.__BUILDLOFT__;
b.invoke('ready', {})
  .then(() => b.invoke('answer', { kind: 'confirm', value: confirm('Delete workspace \u201cA\u201d from Buildloft?\n\nProject files will not be deleted.') }))
  .then(() => b.invoke('answer', { kind: 'confirm', value: confirm('Quit Buildloft?') }))
  .then(() => b.invoke('answer', { kind: 'alert', value: alert('Could not <b>delete</b>') === undefined }))
  .then(() => b.invoke('answer', { kind: 'prompt', value: prompt('Name', 'draft') }))
  .then(() => b.invoke('answer', { kind: 'prompt', value: prompt('Name again', 'draft') }));
</script>)";

TEST_F(DesktopTest, AProgramPagesScriptDialogsAreTheApplicationsMessageBoxes) {
  page("ask.html", kAskingPage);
  // One dialog of the page: what the box must show, which button is clicked and what value the
  // script must get for it.
  struct Step {
    const char* kind;
    const char* text;  // the box's text
    const char* buttons;  // the labels of its Cancel and OK buttons
    int press;     // the response whose button is clicked
    json answer;   // what the page got
  };
  // In the order in which the page asks. Its calls are chained, so the next dialog opens only
  // after the answer to the one before has been recorded and replied to. An accepted prompt gives
  // its text and a cancelled one null.
  const Step steps[] = {
      {"confirm", "Delete workspace \u201c" "A\u201d from Buildloft?\n\nProject files will not be deleted.",
       "_Cancel _OK", GTK_RESPONSE_OK, true},
      {"confirm", "Quit Buildloft?", "_Cancel _OK", GTK_RESPONSE_CANCEL, false},
      {"alert", "Could not <b>delete</b>", "_OK", GTK_RESPONSE_OK, true},
      {"prompt", "Name", "_Cancel _OK", GTK_RESPONSE_OK, "draft 2"},
      {"prompt", "Name again", "_Cancel _OK", GTK_RESPONSE_CANCEL, nullptr},
  };
  run([&] {
    open_window("main", "ask.html", 600, 400);
    ASSERT_TRUE(next_call("ready"));
    for (const Step& step : steps) {
      SCOPED_TRACE(step.text);
      ASSERT_TRUE(until([] { return message_boxes().size() == 1; })) << "no message box showed";
      struct Seen {
        std::string title, text, buttons;
        bool markup = true, modal = false, transient = false;
      };
      // Shared between this step and the signal handler, since the box may be destroyed after the
      // step's locals are gone, for instance when an ASSERT returns early.
      auto gone = std::make_shared<std::atomic<bool>>(false);
      const Seen seen = gui([&] {
        GtkWindow* box = message_boxes().at(0);
        using Flag = std::shared_ptr<std::atomic<bool>>;
        // The handler gets its own shared pointer on the heap, and the closure's notify function
        // deletes it once the signal is disconnected.
        g_signal_connect_data(
            box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) { **static_cast<Flag*>(flag) = true; }),
            new Flag(gone), [](gpointer flag, GClosure*) { delete static_cast<Flag*>(flag); }, GConnectFlags(0));
        Seen out;
        out.title = gtk_window_get_title(box) ? gtk_window_get_title(box) : "";
        gchar* text = nullptr;
        // Starts as TRUE, the failing value, so a property that could not be read would not pass
        // for plain text.
        gboolean markup = TRUE;
        g_object_get(box, "text", &text, "use-markup", &markup, nullptr);
        out.text = GCharPtrOf(text);
        out.markup = markup;
        out.modal = gtk_window_get_modal(box);
        out.transient = gtk_window_get_transient_for(box) == toplevel("main");
        // Asking for Cancel first and OK second fixes the order of the labels: a question gives
        // "_Cancel _OK", and an alert, which has no button for Cancel, only "_OK".
        for (const int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK})
          if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response))
            out.buttons += (out.buttons.empty() ? "" : " ") + std::string(gtk_button_get_label(GTK_BUTTON(button)));
        // The text is changed only for the prompt that is accepted. The entry sits in the message
        // area, and its "draft" is replaced by "draft 2", so the answer proves that the page gets
        // what was typed and not its own default.
        if (std::string_view(step.kind) == "prompt" && step.press == GTK_RESPONSE_OK) {
          // The user adds to the default text.
          GList* parts = gtk_container_get_children(
              GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))));
          for (GList* it = parts; it; it = it->next)
            if (GTK_IS_ENTRY(it->data)) gtk_entry_set_text(GTK_ENTRY(it->data), "draft 2");
          g_list_free(parts);
        }
        // Clicked as the user would: the button itself.
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), step.press)));
        return out;
      });
      EXPECT_EQ(seen.title, "Buildloft tests") << "titled with the application's name";
      EXPECT_EQ(seen.text, step.text);
      EXPECT_FALSE(seen.markup) << "the page's text is shown as it is";
      EXPECT_EQ(seen.buttons, step.buttons);
      EXPECT_TRUE(seen.modal);
      EXPECT_TRUE(seen.transient) << "the box belongs to the page's window";
      auto answer = next_call("answer");
      ASSERT_TRUE(answer) << "the page got no answer";
      EXPECT_EQ((*answer)["kind"], step.kind);
      EXPECT_EQ((*answer)["value"], step.answer);
      // The next step expects exactly one message box, so this one has to be destroyed before the
      // loop goes on.
      EXPECT_TRUE(until([&] { return gone->load(); })) << "the box stayed";
    }
  });
}

// Calls the function that builds the page directly; neither a window nor the loop is needed.
TEST_F(DesktopTest, TheLoadFailurePageEscapesWhatItShows) {
  struct Case {
    const char* host;
    const char* reason;
    const char* address;
    std::vector<std::string> present, absent;
  };
  // The first case is an ordinary failure, where only the "&" of the address needs escaping. The
  // second puts markup into all three values. Quotes matter as well, because the address sits
  // inside an href attribute that a bare quote would end.
  const Case cases[] = {
      {"api.quorlenix.io", "Error resolving \u201c" "api.quorlenix.io\u201d: Name or service not known",
       "https://api.quorlenix.io/a?b=1&c=2",
       {"<h1>api.quorlenix.io cannot be reached</h1>", "Error resolving \u201c" "api.quorlenix.io\u201d",
        R"(href="https://api.quorlenix.io/a?b=1&amp;c=2")"},
       {}},
      {"<img src=x onerror=alert(1)>", "a <script>alert(2)</script> & \"b\"", R"(https://x/"><script>alert(3)</script>)",
       {"&lt;img src=x onerror=alert(1)&gt;", "a &lt;script&gt;alert(2)&lt;/script&gt; &amp; &quot;b&quot;",
        R"(href="https://x/&quot;&gt;&lt;script&gt;alert(3)&lt;/script&gt;")"},
       {"<img", "<script", "\"><"}},
  };
  for (const Case& c : cases) {
    const std::string page = buildloft::platform::gtk::load_failure_page(c.host, c.reason, c.address);
    // The page is printed with the text that was looked for, as the position of a bad escape is
    // hard to guess from a failed search.
    for (const std::string& text : c.present) EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
    for (const std::string& text : c.absent) EXPECT_EQ(page.find(text), std::string::npos) << text << "\n" << page;
    // No script and nothing fetched, whatever the page shows.
    EXPECT_NE(page.find("default-src 'none'; style-src 'unsafe-inline'"), std::string::npos);
  }
}

// The network's failures are told in the HTTP client's words; others keep
// their message.
TEST(LoadFailureReason, NetworkFailuresInWords) {
  struct Case {
    GQuark domain;
    int code;
    std::string words;
  };
  // Has a path and a query, while the sentences below name only the host, so the query never shows
  // up in what the user reads.
  const std::string url = "https://portal.quorlenix.io/sign-in?state=x";
  const std::string in_the_way = "A proxy or a network's sign-in page may be in the way.";
  // Domain and code choose the sentence together. Several codes share one, such as an unknown host
  // and an unreachable network, because the advice to the user is the same.
  const Case cases[] = {
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND,
       "portal.quorlenix.io could not be reached. Check that this computer is online and retry."},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE,
       "portal.quorlenix.io could not be reached. Check that this computer is online and retry."},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED,
       "portal.quorlenix.io refused the connection. The service may be down; retry later."},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
       "portal.quorlenix.io timed out: no answer came in time. Check the connection and retry."},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE,
       "portal.quorlenix.io could not be reached. Check that this computer is online and retry."},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE,
       "portal.quorlenix.io could not be reached. Check that this computer is online and retry."},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED,
       "The connection to portal.quorlenix.io broke before the answer was complete. Retry."},
      {G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
       "The connection to portal.quorlenix.io broke before the answer was complete. Retry."},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE,
       "portal.quorlenix.io could not be trusted: its certificate did not verify. " + in_the_way},
      {G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, "A secure connection to portal.quorlenix.io could not be made. " + in_the_way},
      // Not the network's: the message as it is.
      {G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "the raw message"},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, "the raw message"},
  };
  for (const Case& c : cases) {
    // Each error carries the same raw message. It must be replaced in all the cases that have
    // words of their own and come through unchanged in the last two.
    GError* error = g_error_new_literal(c.domain, c.code, "the raw message");
    EXPECT_EQ(buildloft::platform::gtk::load_failure_reason(error, url), c.words)
        << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
}

// A port of 127.0.0.1 held bound but not listening: connections to it are refused.
struct ClosedPort {
  int fd = -1;
  std::uint16_t port = 0;
  // The address is zeroed except for the host, so bind gets port 0 and the system picks a free
  // one; getsockname then tells which. If any step fails, port stays 0, and the user of this
  // struct has to check for that.
  ClosedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      port = ntohs(a.sin_port);
  }
  // Lets the port go for a server to take.
  void release() {
    if (fd >= 0) ::close(fd);
    // Marks the descriptor as given up, so the destructor does not close it a second time after an
    // earlier release().
    fd = -1;
  }
  ~ClosedPort() { release(); }
};

TEST_F(DesktopTest, ARemoteWindowThatCannotLoadShowsItsHostAndReasonAndRetries) {
  ClosedPort closed;
  ASSERT_NE(closed.port, 0);
  // Carries a query and a fragment, because both have to survive the failure page and the retry.
  const std::string address = "http://127.0.0.1:" + std::to_string(closed.port) + "/service.html?from=buildloft#top";
  // Counted on the server's threads and read by the test's. While it is 0, no attempt has reached
  // the server.
  std::atomic<int> served{0};
  httplib::Server server;
  server.Get("/service.html", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("<!doctype html><title>service</title><p>served</p>", "text/html");
  });
  // Declared outside the body and started only once the port is free. Whether it is joinable
  // afterwards tells if the body got that far.
  std::thread serving;
  run([&] {
    WindowConfig wc;
    wc.label = "ecosystem";
    wc.url = address;
    wc.title = "window ecosystem";
    wc.program_page = false;
    ASSERT_TRUE(desktop_->create_window(wc));
    const std::string failed_title = "127.0.0.1 cannot be reached";
    // The failure page sets its own title, so waiting for it tells that page apart from the blank
    // one before it.
    ASSERT_TRUE(until([&] {
      WebKitWebView* view = view_of("ecosystem");
      const char* title = view ? webkit_web_view_get_title(view) : nullptr;
      return title && title == failed_title;
    })) << "our page did not show";
    const auto text = evaluate("ecosystem", "document.body.innerText");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("127.0.0.1 cannot be reached"), std::string::npos) << *text;
    EXPECT_NE(text->find("127.0.0.1 refused the connection. The service may be down; retry later."), std::string::npos)
        << "the reason, in words: " << *text;
    EXPECT_EQ(text->find("Connection refused"), std::string::npos) << "not the raw message: " << *text;
    EXPECT_NE(text->find("Retry"), std::string::npos) << *text;
    EXPECT_EQ(evaluate("ecosystem", "typeof window.__BUILDLOFT__"), "undefined") << "no bridge";
    // The link leaves the fragment out, while the window's own address, checked next, still has
    // it. The retry must therefore put the fragment back, which the end of the test confirms.
    EXPECT_EQ(evaluate("ecosystem", "document.getElementById('retry').href"), address.substr(0, address.find('#')));
    EXPECT_EQ(gui([] { return std::string(webkit_web_view_get_uri(view_of("ecosystem"))); }), address)
        << "the window keeps the address it failed on";

    // A look at it: kept in the test's scratch folder.
    gui([&] {
      GtkWidget* window = GTK_WIDGET(toplevel("ecosystem"));
      GdkWindow* gdk = gtk_widget_get_window(window);
      // Null when the window has no GDK window yet or cannot be captured; the picture is then left
      // out. It is meant for a person to look at and decides nothing in the test.
      if (GdkPixbuf* shot = gdk ? gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                               gdk_window_get_height(gdk))
                                : nullptr) {
        gdk_pixbuf_save(shot, (folder_ / "load-failure.png").c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
      }
    });

    // Retry while the service is still down: our page again, a new one.
    ASSERT_TRUE(evaluate("ecosystem", "document.body.dataset.before = 'yes'; document.getElementById('retry').click(); 'clicked'"));
    EXPECT_TRUE(until([&] {
      const char* title = webkit_web_view_get_title(view_of("ecosystem"));
      return title && title == failed_title && !webkit_web_view_is_loading(view_of("ecosystem"));
    }));
    // Both failure pages have the same title, so the title cannot show that a new attempt was
    // made. The mark put on the old body can: it is undefined only in a new document.
    bool again = false;
    for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
         !again && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
      again = evaluate("ecosystem", "document.title + ' ' + String(document.body.dataset.before)") ==
              failed_title + " undefined";
    EXPECT_TRUE(again) << "Retry did not try again";
    EXPECT_EQ(served, 0);

    // The service comes up; Retry loads the real page.
    closed.release();
    // Possible only after closed has let go of the port. The same number is bound again, so the
    // address that the window failed on now leads to the server.
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", closed.port)) << "the port was taken meanwhile";
    // Bound and listening already: the accepting thread may start late.
    serving = std::thread([&] { server.listen_after_bind(); });
    ASSERT_TRUE(evaluate("ecosystem", "document.getElementById('retry').click(); 'clicked'"));
    EXPECT_TRUE(until([&] {
      const char* title = webkit_web_view_get_title(view_of("ecosystem"));
      return title && std::string_view(title) == "service";
    })) << "Retry did not load the page";
    // Exactly one request: the two failed attempts never reached a server, and the retry loads the
    // page once.
    EXPECT_EQ(served, 1);
    EXPECT_EQ(gui([] { return std::string(webkit_web_view_get_uri(view_of("ecosystem"))); }), address)
        << "the address that failed, fragment and all";
    EXPECT_EQ(evaluate("ecosystem", "document.body.innerText"), "served");
  });
  // Stopping first makes listen_after_bind return, without which the join would wait forever. If
  // the body left early the thread was never started, and joining it would be an error.
  server.stop();
  if (serving.joinable()) serving.join();
}

}  // namespace
