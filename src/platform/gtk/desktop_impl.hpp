#pragma once
// The GTK desktop's class and state, shared by the sources of this folder.
// WebKit and indicator types stay opaque here: only the units that drive web
// views or the tray include their headers.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/asset_protocol.hpp"
#include "platform/desktop.hpp"
#include "platform/graphics.hpp"
#include "platform/media_origin.hpp"
#include "platform/page_message.hpp"
#include "platform/gtk/gobject_ref.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitResponsePolicyDecision WebKitResponsePolicyDecision;
typedef struct _WebKitScriptDialog WebKitScriptDialog;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace buildloft::platform::gtk {

class GtkDesktop;
struct DeferredMessage;
struct LargeAnswer;
struct PostedText;

// A call's answer as its page gets it: the text, and apart from it the
// answer's top-level members that hold bytes (the text has null in their
// place), by name, which the page fetches from the call scheme.
struct PageAnswer {
  bool ok = false;
  std::string text;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> bytes;
};

// schemes.cpp: answers a request of one of the program's schemes.
void finish_scheme_request(WebKitURISchemeRequest* request, PageResponse response);
// The same with a body of bytes, which the request reads in place.
void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::vector<std::uint8_t> body);

// remote_windows.cpp: the page shown in place of a remote page that could
// not be loaded: its host, the reason and a Retry link to `retry`.
std::string load_failure_page(const std::string& host, const std::string& reason, const std::string& retry);
// Why a remote page's load failed, in the words of the program's HTTP
// client for the network's failures (the raw message goes to the log, with
// the host alone); other errors keep their message.
std::string load_failure_reason(const GError* error, const std::string& uri);

#ifdef BUILDLOFT_TEST_HOOKS
// test_network.cpp: the web views' traffic for the routed hosts goes to loopback.
void route_web_views_to_loopback(WebKitWebContext* context, WebKitWebsiteDataManager* data,
                                 const DesktopConfig& config);
// The proxy: CONNECT host:443 of a routed host is tunnelled to 127.0.0.1 on
// its port, anything else refused. Listens on a free port of 127.0.0.1 for
// the life of the program; answers 0 when it cannot.
std::uint16_t start_test_proxy(const std::map<std::string, std::uint16_t>& routes);
#endif

// A navigation a web view asks to make.
struct Navigation {
  bool new_window = false;
  bool reload = false;  // the page's own reload
  std::string target;
};

struct WindowRec {
  GtkDesktop* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool program = false;
  bool hide_on_close = false;  // a close request only hides it
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
  // The number of the document shown (see Caller::document).
  std::uint64_t document = 0;
  // Event messages waiting for the page, in order, and the calls that carry
  // a batch of them to the page and have not returned yet.
  std::deque<std::string> outgoing;
  int calls_in_flight = 0;
  // The local files of the drag over the view, read while it moves; they
  // reach the asset allow-list only when that drag is dropped.
  GObjectRef<GdkDragContext> drag;
  std::vector<std::string> drag_files;
  // The last address a call came from, and whether it is a program page.
  std::string checked_uri;
  bool checked_program = false;
  // The folder picker showing for this window, if any.
  GObjectRef<GtkFileChooserNative> picker;
  // Sees every navigation of a window that shows remote pages (window_extras.cpp).
  std::function<bool(const std::string&)> navigation_filter;
  // The address the shell itself is loading in a program window, until its
  // navigation is let through.
  std::string shell_load;
  // The address the shell last loaded in it: a program page's reload goes
  // only there.
  std::string shell_address;
  // A remote window without a filter: the origins the shell loaded in it,
  // the only ones its main frame may show (remote_windows.cpp); whether the
  // navigation under way comes from the user's click.
  std::set<std::string, std::less<>> origins;
  bool gesture = false;
  // Downloads the user agreed to, by address, and whether a download's
  // question is showing.
  std::set<std::string, std::less<>> approved_downloads;
  bool download_question = false;
  // A remote page that could not load, and our page standing in for it
  // while it loads (replacing) and once it shows (remote_windows.cpp).
  enum class LoadFailure { none, replacing, shown } load_failure = LoadFailure::none;
  std::string retry_uri;  // where its Retry link goes
};

class GtkDesktop final : public Desktop {
 public:
  ~GtkDesktop() override = default;

  // gtk_desktop.cpp: start-up, the loop, posting, exit, events.
  Status build(DesktopConfig config) override;
  int run(std::function<void()> on_ready) override;
  void shutdown() override;
  void request_exit(int code) override;
  void post(std::function<void()> fn) override;
  void emit(std::string_view event, const json& payload) override;
  // window_extras.cpp: closing one window, events to one window.
  void emit_to(std::string_view label, std::string_view event, const json& payload) override;
  Status close(std::string_view label) override;
  // Centring, the navigation filter, the destroyed handler and the dead-end
  // scheme of a new window, before it loads.
  void apply_window_extras(WindowRec& rec, const WindowConfig& config);
  Status listen(std::string_view label, std::string_view event, std::uint64_t handler) override;
  Status unlisten(std::string_view label, std::string_view event, std::uint64_t handler) override;
  void watch_documents(std::function<void(std::string_view, std::uint64_t)> on_change) override;

  // windows.cpp: windows, their page bridge and navigation policy.
  Status create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status present(std::string_view label, std::string_view launch_token) override;
  Result<json> window_query(std::string_view label, std::string_view query) override;
  // remote_windows.cpp
  Status navigate(std::string_view label, std::string_view url) override;

  // tray.cpp
  Status create_tray(const TrayConfig& config, std::function<void(std::string_view)> on_item) override;

  // dialogs.cpp: the folder picker, the pages' script dialogs and the external opener.
  Result<json> pick_files(std::string_view label, const FolderDialogOptions& options) override;
  // A program page's alert, confirm or prompt in a message box of the
  // application's own; false leaves it to WebKit.
  bool on_script_dialog(WindowRec* rec, WebKitScriptDialog* dialog);
  void ask(const Question& question, std::function<void(std::string_view)> on_answer) override;
  Status open_external(std::string_view url) override;
  Status open_path(const std::string& path) override;
  // selections.cpp: PRIMARY and the clipboard, offered with the program's text.
  Status offer_selection(Selection which, std::string text) override;

  // The asset scheme (schemes.cpp) serves only files allowed here.
  bool allow_asset(const std::string& file) override { return assets_.allow(file); }
  // The media origin serves the same list; it opens with the web context.
  std::string media_origin() override { return media_ ? media_->origin() : std::string(); }

  // Called by the GTK signal handlers.
  void on_script_message(WindowRec* rec, JSCValue* value, WebKitScriptMessageReply* reply);
  void read_deferred();
  void read_message(Caller caller, JSCValue* value, WebKitScriptMessageReply* reply);
  // The text of a large call, posted by its page with the ticket it was
  // given, or the page's fetch of an answer's bytes.
  void on_call_request(WebKitURISchemeRequest* request);
  // That text, read and parsed.
  void on_call_text_read(PostedText& posted);
  bool on_close_request(WindowRec* rec);
  void on_destroyed(WindowRec* rec);
  // A window has committed a new document: no listeners, no events waiting.
  void on_new_document(WindowRec* rec);
  // A call carrying events to the page of `view` has returned.
  void on_events_delivered(WebKitWebView* view);
  void on_drag_data(WindowRec* rec, GdkDragContext* context, GtkSelectionData* data);
  void on_drop(GtkWidget* view, GdkDragContext* context);
  // remote_windows.cpp: a remote window's main-frame response, and where a
  // download of one goes once the user agreed.
  bool allows_response(WindowRec& rec, WebKitResponsePolicyDecision* decision);
  void on_download_destination(WebKitDownload* download, const char* suggested);
  void on_picker_closed(const std::string& label, GtkFileChooserNative* dialog);
  // Whether a window may go to `target`; a new-window request is never allowed.
  bool allows_navigation(WindowRec& rec, const Navigation& navigation);
  void on_scheme_request(WebKitURISchemeRequest* request);
  void on_asset_request(WebKitURISchemeRequest* request);
#ifdef BUILDLOFT_TEST_HOOKS
  WebKitWebView* automation_view();
  // Bytes of answers held for their pages; large calls whose text is to come.
  std::size_t held_answer_bytes() const;
  std::size_t waiting_large_calls() const;
#endif

 private:
  bool on_gui_thread() const { return std::this_thread::get_id() == gui_thread_; }
  // gtk_desktop.cpp: runs fn on the GUI thread with the priority of the loop's other work.
  void post_answer(std::function<void()> fn);

  // Runs f on the GUI thread and waits; gives up when the loop has stopped.
  template <class F>
  auto on_gui(F f) -> decltype(f());

  WindowRec* find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // schemes.cpp: the web context with its storage and the program's schemes.
  void create_web_context();
#ifdef BUILDLOFT_TEST_HOOKS
  // windows.cpp: automation gets the `main` web view (test builds).
  void allow_automation();
#endif
  // windows.cpp: drops onto any web view are seen before the view handles them.
  void watch_drops();
  void unwatch_drops();
  bool shows_program_page(const WindowRec& rec) const;
  // graphics.cpp: what is known of the GL the web views draw with; worked
  // out once.
  const GraphicsFacts& graphics();
  // Moves the events emitted meanwhile to the windows that listen to them.
  void queue_event(std::string_view target, std::string_view event, const json& payload);
  void route_events();
  // windows.cpp: a ticket for a large call's text, holding the call's place
  // among the page messages until the text arrives or the ticket lapses.
  void issue_ticket(Caller caller, JSCContext* js, WebKitScriptMessageReply* reply);
  // Lets go of the tickets still waiting for their text that `which` names.
  void drop_tickets(const std::function<bool(const DeferredMessage&)>& which);
  // A large call's answer: kept until its page asks for it with the ticket,
  // or handed to the page's waiting request.
  void give_answer(const std::string& ticket, PageAnswer answer);
  void claim_answer(const Caller& caller, const std::string& ticket, JSCContext* js, WebKitScriptMessageReply* reply);
  void drop_answers_of(std::string_view label);
  // Replies to the page of window `label` (its `document`); an answer's
  // bytes wait under tickets of their own until the page fetches them.
  void reply_to_page(JSCContext* js, WebKitScriptMessageReply* reply, PageAnswer answer, const std::string& label,
                     std::uint64_t document);
  void serve_answer_bytes(WebKitURISchemeRequest* request, WebKitWebView* view, const std::string& origin,
                          std::string_view ticket);
  struct AnswerBytes;
  // Holds an answer's bytes for its page, for a limited time.
  void keep_answer_bytes(const std::string& ticket, AnswerBytes bytes);

  // Parses a call's text and hands it on; its answer goes to the reply or,
  // for a large call, to the page's request for it under `ticket`.
  void dispatch_message(Caller caller, Result<PageMessage> message, GObjectRef<JSCContext> js,
                        WebKitScriptMessageReply* reply, std::string ticket);
  // Hands the window's waiting events to its page in one call, unless enough
  // calls are still on their way.
  void send_events(WindowRec& rec);
  void document_changed(const std::string& label, std::uint64_t document);
  // remote_windows.cpp: responses the view cannot show go to the download folder.
  void download_unsupported_responses(WindowRec& rec);
  // remote_windows.cpp: a remote window keeps to the origins it was sent to
  // and asks before it downloads.
  void keep_to_origins(WindowRec& rec, std::string_view url);
  void ask_before_downloads(WindowRec& rec);
  // remote_windows.cpp: a page that cannot load shows a page of ours with a
  // way to try again.
  void show_load_failures(WindowRec& rec);

  DesktopConfig config_;
  std::thread::id gui_thread_;
  std::atomic<bool> loop_running_{false};
  std::atomic<bool> exiting_{false};
  int exit_code_ = 0;
  GObjectRef<WebKitWebContext> context_;
  GObjectRef<GdkPixbuf> icon_;
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows_;
  GObjectRef<AppIndicator> indicator_;
  GtkWidget* tray_menu_ = nullptr;
  gulong drop_hook_ = 0;
  // Events emitted from any thread, not yet routed to windows.
  std::mutex outbox_mutex_;
  // An event for every listening window, or for the `target` window only.
  struct OutgoingEvent {
    std::string target, event, message;
  };
  std::vector<OutgoingEvent> outbox_;
  bool outbox_posted_ = false;
  std::uint64_t last_document_ = 0;
  std::mutex watchers_mutex_;
  std::vector<std::function<void(std::string_view, std::uint64_t)>> document_watchers_;
  // Cleared when the desktop goes: calls still returning find no desktop.
  std::shared_ptr<GtkDesktop*> alive_ = std::make_shared<GtkDesktop*>(this);
  // Page messages read later, in arrival order; a large call's place is
  // held here by its ticket until its text is posted.
  std::deque<std::shared_ptr<DeferredMessage>> deferred_;
  std::map<std::string, std::shared_ptr<LargeAnswer>, std::less<>> large_answers_;
  // Answers' bytes by ticket, until their page fetches them or goes.
  struct AnswerBytes {
    std::string label;
    std::uint64_t document = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::map<std::string, AnswerBytes, std::less<>> answer_bytes_;
  std::function<void(std::string_view)> on_tray_item_;
  AssetScope assets_;
  std::unique_ptr<MediaOrigin> media_;  // after assets_: it serves them
  std::optional<GraphicsFacts> graphics_;
};

template <class F>
auto GtkDesktop::on_gui(F f) -> decltype(f()) {
  using R = decltype(f());
  if (on_gui_thread()) return f();
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<R> result;
  };
  auto shared = std::make_shared<Shared>();
  post([shared, f = std::move(f)]() mutable {
    R r = f();
    std::lock_guard lock(shared->m);
    shared->result.emplace(std::move(r));
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->m);
  while (!shared->result) {
    if (shared->cv.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout && !loop_running_ &&
        !shared->result)
      return R(fail("The window system has stopped"));
  }
  return std::move(*shared->result);
}

}  // namespace buildloft::platform::gtk
