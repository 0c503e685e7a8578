// Clipboard: GTK's CLIPBOARD selection, handed to the clipboard manager where
// one runs so that the text survives the program.
//
// Implements: write_clipboard_text (any thread; carried out on the loop).

#include "linux_backend.h"

#include <gtk/gtk.h>

namespace kiln::platform::linux_backend {

Status LinuxBackend::write_clipboard_text(const std::string& text) {
  return run_on_loop_and_wait([&text]() -> Status {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return fail("no clipboard on this display");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
    return ok();
  });
}

}  // namespace kiln::platform::linux_backend
