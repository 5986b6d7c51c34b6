/*
 * Hands the text to the GTK clipboard, then asks GTK to store it so a clipboard manager can keep
 * it.
 */
#include "platform/desktop_module/clipboard_gtk.h"

#include <gtk/gtk.h>

#include "platform/desktop_module/desktop_gtk.h"

namespace platform {

void copy_to_clipboard(std::string_view text) {
  if (!desktop::initialized()) return;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return;
  // The length is passed with the text, so the text need not end in a NUL.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
}

}  // namespace platform
