#pragma once
// The desktop shell as the program sees it. Implementations post window work
// to the GUI thread; every method may be called from any thread unless noted.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::platform {

struct WindowConfig {
  std::string label;
  std::string url;  // absolute address
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool visible = true;
  bool focus = true;
  bool program_page = true;  // shows program pages: gets the bridge and events
  // A response the web view cannot show is downloaded into the download
  // folder (never opened) instead of being dropped.
  bool download_unsupported = false;
  bool center = false;       // centred on the primary display
  // A close request hides the window instead; it lives until the program ends.
  bool hide_on_close = false;
  // Under automation the web view joins the WebDriver session beside `main`.
  bool join_automation = false;
  // Called on the GUI thread with the address of every navigation of the
  // window (redirects and sub-frames too); false refuses it. Only windows
  // that show remote pages take one.
  std::function<bool(const std::string& url)> navigation_filter;
  // Called once on the GUI thread when the window is gone, for any cause.
  std::function<void()> on_destroyed;
  // A scheme answered with an error inside the program's web views, so its
  // addresses never reach the desktop's handlers (only the filter sees them).
  std::string dead_end_scheme;
};

// Where a page call came from, captured when the call arrived.
struct Caller {
  std::string label;  // the window's label
  std::string url;    // the web view's address at the time of the call
  // The document the page belongs to: a number the shell gives every page a
  // window loads, never reused; 0 where the shell numbers none.
  std::uint64_t document = 0;
};

// One call from a page.
struct Call {
  std::string command;
  json args = json::object();
  bool bytes_payload = false;
  Caller caller;
  // Answers exactly once, from any thread; keys in the order the answer holds them.
  std::function<void(Result<ordered_json>)> reply;
};

enum class WindowEvent { CloseRequested };

// A response of the program's custom scheme.
struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string_view header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
};

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32, may be empty
  int icon_width = 32, icon_height = 32;
};

// A button of a question: its answer and its label ("_" marks a mnemonic).
struct Choice {
  std::string id;
  std::string text;
};

// A question in a message box of the program's own.
struct Question {
  // The window it stands over while that window shows.
  std::string parent;
  std::string title;
  std::string heading;
  std::string detail;
  // Buttons in this order (left to right); the box opens on `default_choice`.
  std::vector<Choice> choices;
  std::string default_choice;
};

struct FolderDialogOptions {
  std::string title;
  std::optional<std::string> default_path;
  bool directory = true;
  bool multiple = false;
};

// The desktop's selections a program may offer text on.
enum class Selection { Primary, Clipboard };

// open_path's failure when no program is set to open the type.
inline constexpr std::string_view kNoDefaultApplication = "No application is set to open this type of file";

class Shell {
 public:
  virtual ~Shell() = default;

  virtual Status create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  // Brings a window forward for a later launch, with that launch's startup
  // notification id or activation token (which ends its launch feedback).
  virtual Status present(std::string_view label, std::string_view launch_token) {
    (void)launch_token;
    return focus(label);
  }
  // Loads another address in a window's web view.
  virtual Status navigate(std::string_view label, std::string_view url) {
    (void)label, (void)url;
    return fail("navigation is not supported");
  }
  // Asks the window to close, as its close button does.
  virtual Status close(std::string_view label) { return fail("closing windows is not supported: " + std::string(label)); }
  // Window queries used by the built-in commands: title, is_focused, inner_size, ...
  virtual Result<json> window_query(std::string_view label, std::string_view query) = 0;

  // Sends an event to the program pages that listen to it; never waits.
  virtual void emit(std::string_view event, const json& payload) = 0;
  // The same for the program page of one window only.
  virtual void emit_to(std::string_view label, std::string_view event, const json& payload) {
    (void)label, (void)event, (void)payload;
  }
  virtual Status listen(std::string_view label, std::string_view event, std::uint64_t handler) = 0;
  virtual Status unlisten(std::string_view label, std::string_view event, std::uint64_t handler) = 0;
  // Called, on the GUI thread, whenever a window starts showing a new
  // document (its number, as in Caller) and with 0 when the window is gone.
  // A shell that numbers no documents never calls it.
  virtual void watch_documents(std::function<void(std::string_view label, std::uint64_t document)> on_change) {
    (void)on_change;
  }

  virtual Status create_tray(const TrayConfig& config, std::function<void(std::string_view id)> on_item) = 0;

  // Blocks the calling thread (never the GUI thread) until the user picks or cancels.
  virtual Result<json> pick_files(std::string_view label, const FolderDialogOptions& options) = 0;
  // Shows the question without waiting; `on_answer` runs later on the GUI
  // thread with the chosen id, or an empty text when the box was closed
  // otherwise.
  virtual void ask(const Question& question, std::function<void(std::string_view choice)> on_answer) = 0;
  virtual Status open_external(std::string_view url) = 0;
  // Lets pages load this exact file through the local-file protocol (and,
  // for video and audio, through the media origin).
  virtual bool allow_asset(const std::string& file) = 0;
  // Opens a local file (or folder) with the desktop's default program for
  // its type, without waiting for that program. kNoDefaultApplication when
  // the desktop has none for the type.
  virtual Status open_path(const std::string& path) = 0;
  // Offers `text` on the selection, served by the shell until another
  // program takes it; never waits.
  virtual Status offer_selection(Selection which, std::string text) {
    (void)which, (void)text;
    return fail("the desktop has no selections");
  }
  // The media origin that serves the allowed files to the pages' players,
  // "http://127.0.0.1:<port>"; empty when there is none.
  virtual std::string media_origin() { return {}; }

  // Ends the event loop with this code.
  virtual void request_exit(int code) = 0;
  // Runs fn on the GUI thread later.
  virtual void post(std::function<void()> fn) = 0;
};

}  // namespace buildloft::platform
