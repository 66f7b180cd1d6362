// Windows that show remote pages for the program (sign-in, the ecosystem,
// result assets): the program moves them to another address; without a
// navigation filter a window shows only the origins the program sent it to
// (another address the user clicked goes to the browser, once the user has
// seen it); a download asks first, naming the file and the site, and is
// saved into the download folder, never opened; a response the web view
// cannot show is downloaded where the window asks for that; and a page that
// cannot load is replaced by one of ours that offers a retry.
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/folders.hpp"
#include "core/http.hpp"
#include "platform/gtk/desktop_impl.hpp"
#include "platform/web_link.hpp"

namespace buildloft::platform::gtk {

namespace {

constexpr const char* kDownloadsKey = "buildloft-download-unsupported";
constexpr const char* kHookKey = "buildloft-download-hook";

gboolean response_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
  webkit_policy_decision_download(decision);
  return TRUE;
}

// The suggested name reduced to one plain file name.
std::string plain_file_name(const char* suggested) {
  std::string name = suggested ? suggested : "";
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  std::string out;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  return out.empty() ? std::string("download") : out;
}

std::optional<std::filesystem::path> download_folder() {
  auto folder = folders::downloads_dir();
  if (!folder) folder = folders::app_config_dir();
  if (!folder) return std::nullopt;
  return *folder;
}

// Saves the download under its plain name in the download folder, beside
// any file of that name.
void save_download(WebKitDownload* download, const char* suggested) {
  const auto folder = download_folder();
  if (!folder || !make_folders(*folder, 0755)) {
    webkit_download_cancel(download);
    return;
  }
  const std::string name = plain_file_name(suggested);
  std::filesystem::path target = *folder / name;
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(target, ec) && n < 1000; ++n)
    target = *folder / (stem + " (" + std::to_string(n) + ")" + ext);
  GObjectRef<GFile> file(g_file_new_for_path(target.c_str()));
  char* uri = g_file_get_uri(file.get());
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
}

gboolean decide_destination_cb(WebKitDownload* download, gchar* suggested, gpointer desktop) {
  static_cast<GtkDesktop*>(desktop)->on_download_destination(download, suggested);
  return TRUE;
}

void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer desktop) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view || !g_object_get_data(G_OBJECT(view), kDownloadsKey)) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination_cb), desktop);
}

// "scheme://host[:port]" of an http(s) address (or of the page that made a
// blob: address), the port only when it is not the scheme's own; empty for
// any other address.
std::string web_origin(std::string_view url) {
  if (url.size() > 5 && g_ascii_strncasecmp(url.data(), "blob:", 5) == 0) url.remove_prefix(5);
  const std::string text(url);
  const GPtr<GUri, g_uri_unref> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_SCHEME_NORMALIZE, nullptr));
  if (!uri || !g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get())) return {};
  const GCharPtr lower_scheme(g_ascii_strdown(g_uri_get_scheme(uri.get()), -1));
  const std::string scheme = lower_scheme.get();
  if (scheme != "http" && scheme != "https") return {};
  const GCharPtr host(g_ascii_strdown(g_uri_get_host(uri.get()), -1));
  const int port = g_uri_get_port(uri.get());
  std::string out = scheme + "://" + host.get();
  if (port > 0 && !(scheme == "http" && port == 80) && !(scheme == "https" && port == 443))
    out += ":" + std::to_string(port);
  return out;
}

// The host to name for a download: the one it comes from, else the page's.
std::string download_site(WebKitDownload* download, WebKitWebView* view) {
  for (const char* address : {webkit_uri_request_get_uri(webkit_download_get_request(download)),
                              view ? webkit_web_view_get_uri(view) : nullptr}) {
    if (!address) continue;
    const GPtr<GUri, g_uri_unref> uri(g_uri_parse(address, G_URI_FLAGS_NONE, nullptr));
    if (uri && g_uri_get_host(uri.get()) && *g_uri_get_host(uri.get())) return g_uri_get_host(uri.get());
  }
  return "this page";
}

// Text for HTML: element content and quoted attribute values alike.
std::string html_text(std::string_view text) {
  const GCharPtr escaped(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
  return escaped ? escaped.get() : "";
}

gboolean load_failed_cb(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  if (!failing_uri || !error) return FALSE;
  // Loads given up on purpose: stopped, replaced, refused by policy, or
  // turned into a download.
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR ||
      error->domain == WEBKIT_PLUGIN_ERROR || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return FALSE;
  GErrorHolder parse_error;
  const GPtr<GUri, g_uri_unref> uri(g_uri_parse(failing_uri, G_URI_FLAGS_NONE, parse_error.out()));
  if (!uri) return FALSE;
  const std::string_view scheme = g_uri_get_scheme(uri.get());
  if (scheme != "http" && scheme != "https") return FALSE;
  const char* host = g_uri_get_host(uri.get());
  auto* rec = static_cast<WindowRec*>(data);
  // Without its fragment: a link to the shown address itself would only scroll.
  const std::string_view address(failing_uri);
  rec->retry_uri = address.substr(0, address.find('#'));
  const std::string page =
      load_failure_page(host && *host ? host : failing_uri, load_failure_reason(error, failing_uri), rec->retry_uri);
  rec->load_failure = WindowRec::LoadFailure::replacing;
  // Shown under the address that failed: a reload tries that address again.
  webkit_web_view_load_alternate_html(view, page.c_str(), failing_uri, failing_uri);
  return TRUE;
}

void failure_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  rec->load_failure = rec->load_failure == WindowRec::LoadFailure::replacing ? WindowRec::LoadFailure::shown
                                                                               : WindowRec::LoadFailure::none;
}

// Our page's Retry link: a reload, which loads the address that failed again.
gboolean retry_policy_cb(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || rec->load_failure != WindowRec::LoadFailure::shown)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || !target ||
      rec->retry_uri != target)
    return FALSE;
  webkit_policy_decision_ignore(decision);
  webkit_web_view_reload(view);
  return TRUE;
}

}  // namespace

std::string load_failure_reason(const GError* error, const std::string& uri) {
  const std::string message = error && error->message ? error->message : "The page could not be loaded.";
  if (!error) return message;
  http::Error failure{http::ErrorKind::transport, message, 0, true, http::Cause::other};
  if (error->domain == G_RESOLVER_ERROR) {
    failure.cause = http::Cause::unresolved;
  } else if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: failure.cause = http::Cause::refused; break;
      case G_IO_ERROR_TIMED_OUT:
        failure.kind = http::ErrorKind::timed_out;
        failure.cause = http::Cause::timed_out;
        break;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE: failure.cause = http::Cause::unreachable; break;
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_PARTIAL_INPUT:
        failure.unreached = false;
        failure.cause = http::Cause::connection_lost;
        break;
      default: return message;
    }
  } else if (error->domain == G_TLS_ERROR) {
    failure.unreached = false;
    failure.cause = error->code == G_TLS_ERROR_BAD_CERTIFICATE ? http::Cause::certificate : http::Cause::secure_channel;
  } else {
    return message;
  }
  return http::failure_for_user(failure, uri);
}

// It runs no script and loads nothing; its Retry is a plain link to
// `retry`, the address that failed, which the window turns into a reload.
std::string load_failure_page(const std::string& host, const std::string& reason, const std::string& retry) {
  std::string page = R"(<!doctype html><html><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width">
<title>)";
  page += html_text(host) + R"( cannot be reached</title>
<style>
:root { color-scheme: light dark; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
       font: 15px/1.5 system-ui, "Cantarell", "DejaVu Sans", sans-serif; background: #f6f5f4; color: #2e3436; }
main { max-width: 30em; padding: 2em; }
h1 { font-size: 1.35em; margin: 0 0 .6em; overflow-wrap: anywhere; }
p { margin: 0 0 1.4em; overflow-wrap: anywhere; }
.reason { color: #5e5c64; }
a.retry { display: inline-block; padding: .45em 1.4em; border-radius: 6px; background: #3584e4; color: #fff;
          text-decoration: none; font-weight: 600; }
a.retry:hover, a.retry:focus { background: #1c71d8; }
@media (prefers-color-scheme: dark) {
  body { background: #242424; color: #eeeeec; }
  .reason { color: #c0bfbc; }
}
</style></head><body><main>
<h1>)";
  page += html_text(host) + R"( cannot be reached</h1>
<p class="reason">)" + html_text(reason) + R"(</p>
<p>Check the connection, then try again.</p>
<a class="retry" id="retry" href=")" + html_text(retry) + R"(">Retry</a>
</main></body></html>
)";
  return page;
}

void GtkDesktop::show_load_failures(WindowRec& rec) {
  g_signal_connect(rec.view, "load-failed", G_CALLBACK(load_failed_cb), &rec);
  g_signal_connect(rec.view, "load-changed", G_CALLBACK(failure_load_changed_cb), &rec);
  // After the window's own policy: only a navigation it allows is retried.
  g_signal_connect(rec.view, "decide-policy", G_CALLBACK(retry_policy_cb), &rec);
}

Status GtkDesktop::navigate(std::string_view label, std::string_view url) {
  return on_gui([this, l = std::string(label), u = std::string(url)]() -> Status {
    WindowRec* rec = find(l);
    if (!rec) return fail("window not found");
    rec->shell_load = rec->shell_address = u;
    if (!rec->program && !rec->navigation_filter) keep_to_origins(*rec, u);
    webkit_web_view_load_uri(rec->view, u.c_str());
    return {};
  });
}

void GtkDesktop::download_unsupported_responses(WindowRec& rec) {
  g_signal_connect(rec.view, "decide-policy", G_CALLBACK(response_policy_cb), nullptr);
}

void GtkDesktop::keep_to_origins(WindowRec& rec, std::string_view url) {
  if (const std::string origin = web_origin(url); !origin.empty()) rec.origins.insert(origin);
}

void GtkDesktop::ask_before_downloads(WindowRec& rec) {
  g_object_set_data(G_OBJECT(rec.view), kDownloadsKey, GINT_TO_POINTER(1));
  if (!g_object_get_data(G_OBJECT(context_.get()), kHookKey)) {
    g_object_set_data(G_OBJECT(context_.get()), kHookKey, GINT_TO_POINTER(1));
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(download_started_cb), this);
  }
}

// The main frame of a remote window shows only its own origins: another
// address is refused there, and goes to the browser when the user clicked
// it.
bool GtkDesktop::allows_response(WindowRec& rec, WebKitResponsePolicyDecision* decision) {
  if (rec.program || rec.navigation_filter || rec.origins.empty() ||
      !webkit_response_policy_decision_is_main_frame_main_resource(decision))
    return true;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  if (!uri || rec.origins.contains(web_origin(uri))) return true;
  if (rec.gesture && config_.opener_allows && config_.opener_allows(uri)) (void)open_link(*this, rec.label, uri);
  rec.gesture = false;
  return false;
}

// A download the user has not agreed to is stopped before it writes
// anything; the question names the file and the site, and a yes fetches it
// again, saved under that name.
void GtkDesktop::on_download_destination(WebKitDownload* download, const char* suggested) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  WindowRec* rec = nullptr;
  for (auto& [label, r] : windows_)
    if (r->view == view) rec = r.get();
  const char* address = webkit_uri_request_get_uri(webkit_download_get_request(download));
  if (!rec || !address) {
    webkit_download_cancel(download);
    return;
  }
  if (auto it = rec->approved_downloads.find(std::string_view(address)); it != rec->approved_downloads.end()) {
    rec->approved_downloads.erase(it);
    const char* shown = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "buildloft-name"));
    save_download(download, shown ? shown : suggested);
    return;
  }
  const std::string name = plain_file_name(suggested), site = download_site(download, view), uri = address;
  webkit_download_cancel(download);
  // One question at a time: downloads asked for meanwhile are dropped.
  if (rec->download_question) return;
  rec->download_question = true;
  const auto folder = download_folder();
  Question q;
  q.parent = rec->label;
  q.title = "Download File";
  q.heading = "Download \u201c" + name + "\u201d from " + site + "?";
  q.detail = "The file is saved in " + (folder ? folder->string() : std::string("your download folder")) +
             ". It is not opened.";
  q.choices = {{"cancel", "_Cancel"}, {"download", "_Download"}};
  q.default_choice = "cancel";
  ask(q, [this, label = rec->label, uri, name](std::string_view choice) {
    WindowRec* asked = find(label);
    if (!asked) return;
    asked->download_question = false;
    if (choice != "download") return;
    asked->approved_downloads.insert(uri);
    WebKitDownload* again = webkit_web_view_download_uri(asked->view, uri.c_str());
    if (!again) return;
    // The name the user was shown, whatever the second answer suggests.
    g_object_set_data_full(G_OBJECT(again), "buildloft-name", g_strdup(name.c_str()), g_free);
    g_object_unref(again);
  });
}

}  // namespace buildloft::platform::gtk
