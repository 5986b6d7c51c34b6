/*
 * Shows GTK's native file panels for the bridge's dialog requests. show_native_dialog may be
 * called from any thread: it moves the request into a heap-allocated DialogJob and posts it to the
 * GTK main thread. There, start_dialog builds a modal GtkFileChooserNative over the first visible
 * top-level window and shows it. When the user answers, on_response reads the chosen path, frees
 * the job and the panel, and calls done once with the path, or with nothing on cancel.
 */
#include "platform/desktop_module/dialogs_gtk.h"

#include <cctype>

#include <gtk/gtk.h>

#include "platform/desktop_module/desktop_gtk.h"

namespace platform::dialogs {

namespace {

// Holds the request across the hop to the main thread and until the panel answers.
struct DialogJob {
  DialogKind kind;
  DialogDescription description;
  DialogDone done;
};

// "*.[tT][xX][tT]": GTK 3 matches patterns case-sensitively, the panels of other systems do not.
std::string extension_pattern(const std::string& extension) {
  // For example, "Tar2" gives "*.[tT][aA][rR]2"; digits, punctuation and bytes at or above 0x80
  // are copied unchanged.
  std::string pattern = "*.";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) && u < 0x80) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// The bridge's first visible top-level window, to keep the panel in front of it.
GtkWindow* parent_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  // Stops at the first match. If no window qualifies, for example while the shell window is
  // hidden, it returns null and the panel opens without a parent.
  for (GList* it = windows; it && !found; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
        gtk_widget_get_visible(GTK_WIDGET(window)))
      found = window;
  }
  // Only the list is freed; it holds no references to the windows.
  g_list_free(windows);
  return found;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  DialogAnswer answer;
  // Any response other than accept, such as cancel or closing the panel, leaves the answer empty.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      answer = std::filesystem::path(file);
      g_free(file);
    }
  }
  // done is moved out before the job and panel are freed, so it runs last and touches no freed
  // state.
  DialogDone done = std::move(job->done);
  delete job;
  // Drops the reference from gtk_file_chooser_native_new, which was kept until the response.
  g_object_unref(dialog);
  done(std::move(answer));
}

void start_dialog(DialogJob* job) {
  // These defaults are the pick_file case.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = "Open File";
  const char* accept = "_Open";
  switch (job->kind) {
    case DialogKind::pick_folder:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      title = "Open Folder";
      break;
    case DialogKind::pick_file:
      break;
    case DialogKind::save_file:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      title = "Save File";
      accept = "_Save";
      break;
  }
  const auto& description = job->description;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(description.title ? description.title->c_str() : title,
                                  parent_window(), action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // Limits the panel to local files, so the filename getter in on_response yields a local path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const auto& filter : description.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.label.c_str());
    // A filter with no extensions matches every file.
    if (filter.extensions.empty()) gtk_file_filter_add_pattern(gtk_filter, "*");
    for (const auto& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
  if (description.start_folder)
    gtk_file_chooser_set_current_folder(chooser, description.start_folder->c_str());
  if (job->kind == DialogKind::save_file) {
    // Save panels ask before replacing an existing file, and only save panels use file_name.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (description.file_name)
      gtk_file_chooser_set_current_name(chooser, description.file_name->c_str());
  }
  // From here, the response handler owns the job.
  g_signal_connect(native, "response", G_CALLBACK(on_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

struct StartDialog {
  DialogJob* job;
  void operator()() const { start_dialog(job); }
};

}  // namespace

void show_native_dialog(DialogKind kind, DialogDescription description, DialogDone done) {
  auto* job = new DialogJob{kind, std::move(description), std::move(done)};
  // StartDialog carries only the pointer, so on_response is the only place that frees the job.
  desktop::post_to_main_thread(StartDialog{job});
}

}  // namespace platform::dialogs
