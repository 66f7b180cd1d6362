// The file and folder picker, the pages' script dialogs, and the external opener.
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "core/runtime_root.hpp"
#include "platform/gtk/desktop_impl.hpp"

namespace buildloft::platform::gtk {

namespace {

// GFreer calls its function with one pointer, so the two-argument g_slist_free_full needs this
// wrapper; it frees the names along with the list cells.
void free_names(GSList* names) { g_slist_free_full(names, g_free); }
using NameListPtr = GPtr<GSList, free_names>;

// What a picker answers, waited for by the caller's thread.
struct Picked {
  std::mutex m;
  std::condition_variable cv;
  // Empty means no answer yet. A result holding JSON null is a finished pick that was cancelled,
  // so the two must stay distinct. Guarded by `m`.
  std::optional<Result<json>> result;
};

// The picker's answer goes to its caller; the window learns that it closed.
struct PickerRequest {
  GtkDesktop* desktop;
  std::string label;
  // Shared with the waiting thread, which may give up and leave while the dialog still shows; the
  // late answer then still has somewhere to go.
  std::shared_ptr<Picked> picked;
};

void picker_response_cb(GtkNativeDialog* d, gint response, gpointer data) {
  // The dialog was created for this one answer.
  const GObjectRef<GtkNativeDialog> dialog(d);
  auto* request = static_cast<PickerRequest*>(data);
  auto& picked = request->picked;
  // This drops the window's own reference; `dialog` above keeps the object alive for the reads
  // below.
  request->desktop->on_picker_closed(request->label, GTK_FILE_CHOOSER_NATIVE(d));
  // The flag is stored as pointer 1 or 0, and 0 is a null pointer, so a single pick reads the same
  // as no data.
  const bool multiple = g_object_get_data(G_OBJECT(d), "buildloft-multiple") != nullptr;
  json out = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    const NameListPtr files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d)));
    json list = json::array();
    for (GSList* it = files.get(); it; it = it->next) list.push_back(static_cast<char*>(it->data));
    // A multiple pick answers an array even for one file, ["/a"], where a single pick answers the
    // bare string "/a". With nothing chosen, a single pick stays null.
    if (multiple)
      out = list;
    else if (!list.empty())
      out = list[0];
  }
  {
    // Stored under the lock, so the waiter cannot miss it between testing `result` and going to
    // sleep.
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
  // Only the list cells are freed: the list holds no references to the windows in it.
  g_list_free(toplevels);
  gtk_window_present(dialog ? dialog : GTK_WINDOW(window));
}

// The page waits for its script dialog's answer; the box is answered on its own,
// without a nested loop.
struct ScriptBox {
  // A reference of the box's own, given back in free_script_box.
  WebKitScriptDialog* dialog;
  // Null except for a prompt. It belongs to the box, so its text has to be read before the box is
  // destroyed.
  GtkWidget* entry = nullptr;
  bool answered = false;
};

void script_box_response_cb(GtkDialog* box, gint response, gpointer data) {
  auto* script = static_cast<ScriptBox*>(data);
  // Every other response counts as no, including the one GTK sends when the box is closed by its
  // title bar or Escape.
  const bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(script->dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(script->dialog, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Cancelled: the prompt answers null.
      if (ok) webkit_script_dialog_prompt_set_text(script->dialog, gtk_entry_get_text(GTK_ENTRY(script->entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  // Set before the box is destroyed: that ends the signal connection, and free_script_box then
  // reads this flag to avoid closing the dialog a second time.
  script->answered = true;
  webkit_script_dialog_close(script->dialog);
  gtk_widget_destroy(GTK_WIDGET(box));
}

// Runs when the signal connection goes, whether after an answer or because the parent window took
// the box with it, so this is the one place that frees the ScriptBox.
void free_script_box(gpointer data, GClosure*) {
  auto* script = static_cast<ScriptBox*>(data);
  // Gone with its window unanswered: the page is told no.
  if (!script->answered) webkit_script_dialog_close(script->dialog);
  webkit_script_dialog_unref(script->dialog);
  delete script;
}

// A question's answer goes to its asker once, whatever closes the box.
struct AskedQuestion {
  // A choice's index here is its button's response number.
  std::vector<std::string> ids;
  std::function<void(std::string_view)> on_answer;
};

void question_response_cb(GtkDialog* box, gint response, gpointer data) {
  auto* asked = static_cast<AskedQuestion*>(data);
  std::string choice;
  // With the ids "cancel" and "download", response 1 picks "download". Closing the box sends a
  // negative GTK response, which leaves the choice empty.
  if (response >= 0 && static_cast<std::size_t>(response) < asked->ids.size()) choice = asked->ids[response];
  // Taken out and cleared before the box is destroyed, so free_question finds nothing left to
  // call. The explicit null is needed because a moved-from std::function has no specified state.
  auto on_answer = std::move(asked->on_answer);
  asked->on_answer = nullptr;
  gtk_widget_destroy(GTK_WIDGET(box));
  if (on_answer) on_answer(choice);
}

void free_question(gpointer data, GClosure*) {
  auto* asked = static_cast<AskedQuestion*>(data);
  // Gone unanswered (its window went with it): no choice.
  if (asked->on_answer) asked->on_answer({});
  delete asked;
}

}  // namespace

// Returns at once; the box is built later on the GUI thread, and `on_answer` runs there too. The
// text it receives is valid only during that call, so a callback that keeps it must copy it.
void GtkDesktop::ask(const Question& question, std::function<void(std::string_view)> on_answer) {
  post([this, question, on_answer = std::move(on_answer)]() mutable {
    WindowRec* rec = find(question.parent);
    // The parent is looked up only now, since it may have closed after the call. A missing or
    // hidden one leaves the box standing on its own.
    GtkWindow* parent = rec && gtk_widget_get_visible(rec->window) ? GTK_WINDOW(rec->window) : nullptr;
    // The heading goes through "%s" because it can hold outside text such as a file name, where a
    // percent sign would otherwise be read as a format.
    GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.heading.c_str());
    if (!question.detail.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", question.detail.c_str());
    gtk_window_set_title(GTK_WINDOW(box), question.title.c_str());
    // A long unbroken text (an address) wraps inside the box instead of widening it.
    GList* labels = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))));
    for (GList* it = labels; it; it = it->next)
      if (GTK_IS_LABEL(it->data)) gtk_label_set_line_wrap_mode(GTK_LABEL(it->data), PANGO_WRAP_WORD_CHAR);
    g_list_free(labels);
    auto* asked = new AskedQuestion{{}, std::move(on_answer)};
    for (const Choice& choice : question.choices) {
      // Taken before the id is appended, so the first button gets 0 and the next 1. Being
      // non-negative, these never collide with GTK's own responses.
      const int response = static_cast<int>(asked->ids.size());
      gtk_dialog_add_button(GTK_DIALOG(box), choice.text.c_str(), response);
      if (choice.id == question.default_choice) {
        gtk_dialog_set_default_response(GTK_DIALOG(box), response);
        // The space key presses the focused button, so the default takes the focus as well.
        if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response))
          gtk_widget_grab_focus(button);
      }
      asked->ids.push_back(choice.id);
    }
    // From here the connection owns `asked` and frees it through free_question.
    g_signal_connect_data(box, "response", G_CALLBACK(question_response_cb), asked, free_question, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(box));
  });
}

// Returns false to leave the dialog to WebKit. True means it is handled here, and the page's
// script stays waiting until the box's response handler or its cleanup closes the dialog.
bool GtkDesktop::on_script_dialog(WindowRec* rec, WebKitScriptDialog* dialog) {
  // A WebDriver session answers the dialogs of the views it drives through
  // WebKit's own; a page that is not the program's keeps WebKit's, which
  // names the page's address.
  if (webkit_web_view_is_controlled_by_automation(rec->view) || !shows_program_page(*rec)) return false;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const char* message = webkit_script_dialog_get_message(dialog);
  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(rec->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      message ? message : "");
  gtk_window_set_title(GTK_WINDOW(box), config_.product_name.c_str());
  // The extra reference lets the dialog outlive this handler, which returns before the user has
  // answered.
  auto* script = new ScriptBox{webkit_script_dialog_ref(dialog)};
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // Leaving is the OK response and staying is Cancel, so script_box_response_cb can treat this
      // like any confirm.
      gtk_dialog_add_buttons(GTK_DIALOG(box), "_Stay on Page", GTK_RESPONSE_CANCEL, "_Leave Page", GTK_RESPONSE_OK,
                             nullptr);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      script->entry = gtk_entry_new();
      const char* value = webkit_script_dialog_prompt_get_default_text(dialog);
      gtk_entry_set_text(GTK_ENTRY(script->entry), value ? value : "");
      // Enter in the entry sends the box's default response, which is set to OK below.
      gtk_entry_set_activates_default(GTK_ENTRY(script->entry), TRUE);
      gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), script->entry, FALSE,
                       FALSE, 0);
      // Presenting the box does not show a child added by hand, so the entry needs its own call.
      gtk_widget_show(script->entry);
      [[fallthrough]];
    }
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      gtk_dialog_add_buttons(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
      break;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  g_signal_connect_data(box, "response", G_CALLBACK(script_box_response_cb), script, free_script_box,
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(box));
  return true;
}

void GtkDesktop::on_picker_closed(const std::string& label, GtkFileChooserNative* dialog) {
  // The pointer is compared because the label may by now belong to a window with no picker or with
  // a different one; only the picker that closed is dropped.
  if (WindowRec* rec = find(label); rec && rec->picker.get() == dialog) rec->picker.reset();
}

// One picker per window, modal to it. A second request while one shows
// brings that one forward and answers at once as cancelled: the page's
// button did nothing new, and no second picker waits behind the first.
Result<json> GtkDesktop::pick_files(std::string_view label, const FolderDialogOptions& options) {
  // Blocks its caller until the user answers, so it must not run on the GUI thread: the loop there
  // delivers the response this waits for.
  auto picked = std::make_shared<Picked>();
  auto started = on_gui([this, l = std::string(label), options, picked]() -> Result<bool> {
    WindowRec* rec = find(l);
    if (rec && rec->picker) {
      present_picker(rec->window);
      // False means no new picker was started; the caller turns it into a null answer without
      // waiting.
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
    // The window takes a second reference, by which later requests see that a picker is showing.
    // The one from creation is taken over by picker_response_cb.
    if (rec) rec->picker = GObjectRef<GtkFileChooserNative>::ref(dialog);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return true;
  });
  if (!started) return fail(started.error());
  if (!*started) return json(nullptr);
  std::unique_lock lock(picked->m);
  // The test comes before the wait, so an answer that is already there returns at once, and a
  // spurious wake-up just waits again.
  while (!picked->result) {
    // Every 100 ms without an answer, the loop is checked: once it has stopped, no response can
    // arrive and the wait would never end.
    if (picked->cv.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout && !loop_running_)
      return fail("The window system has stopped");
  }
  return std::move(*picked->result);
}

Status GtkDesktop::open_external(std::string_view url) {
  // With no filter configured, every address is refused.
  if (!config_.opener_allows || !config_.opener_allows(url)) return fail("Not allowed to open " + std::string(url));
  return on_gui([u = std::string(url)]() -> Status {
    GErrorHolder error;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, error.out())) return fail(error.text());
    return {};
  });
}

Status GtkDesktop::open_path(const std::string& path) {
  // The empty test comes first because front() needs a character. A NUL is refused because c_str()
  // would end there: "/a", NUL, "b" would open "/a".
  if (path.empty() || path.find('\0') != std::string::npos || path.front() != '/')
    return fail("Cannot open " + path + ": not an absolute path");
  GErrorHolder error;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
  if (!uri) return fail(error.text());
  return on_gui([u = std::string(uri.get())]() -> Status {
    GErrorHolder launch_error;
    if (g_app_info_launch_default_for_uri(u.c_str(), nullptr, launch_error.out())) return {};
    // Only this error is taken to mean that no application handles the file. It gets a fixed
    // message, with GLib's own text kept in the log; other failures return GLib's text directly.
    if (!launch_error.matches(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) return fail(launch_error.text());
    append_log_line(fmt::format("open {}: {}", u, launch_error.text()));
    return fail(std::string(kNoDefaultApplication));
  });
}

}  // namespace buildloft::platform::gtk
