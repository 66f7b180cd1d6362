// The file and folder picker, and the external opener.
#include "platform/gtk/desktop_impl.hpp"

namespace buildloft::platform::gtk {

namespace {

void free_names(GSList* names) { g_slist_free_full(names, g_free); }
using NameListPtr = GPtr<GSList, free_names>;

// What a picker answers, waited for by the caller's thread.
struct Picked {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<json>> result;
};

// The picker's answer goes to its caller; the window learns that it closed.
struct PickerRequest {
  GtkDesktop* desktop;
  std::string label;
  std::shared_ptr<Picked> picked;
};

void picker_response_cb(GtkNativeDialog* d, gint response, gpointer data) {
  // The dialog was created for this one answer.
  const GObjectRef<GtkNativeDialog> dialog(d);
  auto* request = static_cast<PickerRequest*>(data);
  auto& picked = request->picked;
  request->desktop->on_picker_closed(request->label, GTK_FILE_CHOOSER_NATIVE(d));
  const bool multiple = g_object_get_data(G_OBJECT(d), "buildloft-multiple") != nullptr;
  json out = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    const NameListPtr files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d)));
    json list = json::array();
    for (GSList* it = files.get(); it; it = it->next) list.push_back(static_cast<char*>(it->data));
    if (multiple)
      out = list;
    else if (!list.empty())
      out = list[0];
  }
  {
    std::lock_guard lock(picked->m);
    picked->result.emplace(out);
  }
  picked->cv.notify_all();
}

// Presents the picker showing for `window`: its own dialog window when it has
// one, else the window it is modal to.
void present_picker(GtkWidget* window) {
  GtkWindow* dialog = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) &&
        gtk_window_get_transient_for(w) == GTK_WINDOW(window))
      dialog = w;
  }
  g_list_free(toplevels);
  gtk_window_present(dialog ? dialog : GTK_WINDOW(window));
}

}  // namespace

void GtkDesktop::on_picker_closed(const std::string& label, GtkFileChooserNative* dialog) {
  if (WindowRec* rec = find(label); rec && rec->picker.get() == dialog) rec->picker.reset();
}

// One picker per window, modal to it. A second request while one shows
// brings that one forward and answers at once as cancelled: the page's
// button did nothing new, and no second picker waits behind the first.
Result<json> GtkDesktop::pick_files(std::string_view label, const FolderDialogOptions& options) {
  auto picked = std::make_shared<Picked>();
  auto started = on_gui([this, l = std::string(label), options, picked]() -> Result<bool> {
    WindowRec* rec = find(l);
    if (rec && rec->picker) {
      present_picker(rec->window);
      return false;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), rec ? GTK_WINDOW(rec->window) : nullptr,
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    if (options.default_path) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.default_path->c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_object_set_data_full(G_OBJECT(dialog), "buildloft-multiple", GINT_TO_POINTER(options.multiple ? 1 : 0), nullptr);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(picker_response_cb), new PickerRequest{this, l, picked},
        [](gpointer data, GClosure*) { delete static_cast<PickerRequest*>(data); }, GConnectFlags(0));
    if (rec) rec->picker = GObjectRef<GtkFileChooserNative>::ref(dialog);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return true;
  });
  if (!started) return fail(started.error());
  if (!*started) return json(nullptr);
  std::unique_lock lock(picked->m);
  while (!picked->result) {
    if (picked->cv.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout && !loop_running_)
      return fail("The window system has stopped");
  }
  return std::move(*picked->result);
}

Status GtkDesktop::open_external(std::string_view url) {
  if (!config_.opener_allows || !config_.opener_allows(url)) return fail("Not allowed to open " + std::string(url));
  return on_gui([u = std::string(url)]() -> Status {
    GErrorHolder error;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, error.out())) return fail(error.text());
    return {};
  });
}

Status GtkDesktop::open_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos || path.front() != '/')
    return fail("Cannot open " + path + ": not an absolute path");
  GErrorHolder error;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
  if (!uri) return fail(error.text());
  return on_gui([u = std::string(uri.get())]() -> Status {
    GErrorHolder launch_error;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, launch_error.out())) return fail(launch_error.text());
    return {};
  });
}

}  // namespace buildloft::platform::gtk
