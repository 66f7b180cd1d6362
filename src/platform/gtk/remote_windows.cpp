// Windows that show remote pages for the program (result assets): the
// program moves them to another address, and a response the web view cannot
// show is downloaded into the download folder, never opened.
#include <webkit2/webkit2.h>

#include <string>

#include "core/atomic_file.hpp"
#include "core/folders.hpp"
#include "platform/gtk/desktop_impl.hpp"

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

gboolean decide_destination_cb(WebKitDownload* download, gchar* suggested, gpointer) {
  auto folder = folders::downloads_dir();
  if (!folder) folder = folders::app_config_dir();
  if (!folder || !make_folders(*folder, 0755)) {
    webkit_download_cancel(download);
    return TRUE;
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
  return TRUE;
}

void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view || !g_object_get_data(G_OBJECT(view), kDownloadsKey)) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination_cb), nullptr);
}

}  // namespace

Status GtkDesktop::navigate(std::string_view label, std::string_view url) {
  return on_gui([this, l = std::string(label), u = std::string(url)]() -> Status {
    WindowRec* rec = find(l);
    if (!rec) return fail("window not found");
    webkit_web_view_load_uri(rec->view, u.c_str());
    return {};
  });
}

void GtkDesktop::download_unsupported_responses(WindowRec& rec) {
  g_object_set_data(G_OBJECT(rec.view), kDownloadsKey, GINT_TO_POINTER(1));
  g_signal_connect(rec.view, "decide-policy", G_CALLBACK(response_policy_cb), nullptr);
  if (!g_object_get_data(G_OBJECT(context_.get()), kHookKey)) {
    g_object_set_data(G_OBJECT(context_.get()), kHookKey, GINT_TO_POINTER(1));
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(download_started_cb), nullptr);
  }
}

}  // namespace buildloft::platform::gtk
