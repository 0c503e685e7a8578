// A window that takes the keyboard focus and mirrors what is typed into it to
// a file, so tests can check typed text from outside.
//
// Usage: kiln_focus_entry <output-file>
// The file holds the whole text after every change (written to a temporary
// name, then renamed). "<output-file>.ready" appears once the window is
// mapped and holds the keyboard focus, so keys typed after it arrive here.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtk/gtk.h>

namespace {

std::string g_out;

void write_atomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::filesystem::rename(tmp, path);
}

void on_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  write_atomically(g_out, text);
  g_free(text);
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_window_present(GTK_WINDOW(window));
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  static bool told = false;
  if (!told) write_atomically(g_out + ".ready", "ready\n");
  told = true;
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kiln_focus_entry <output-file>\n");
    return 2;
  }
  g_out = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "kiln-focus-entry");
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 200);
  gtk_window_move(GTK_WINDOW(window), 300, 300);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  write_atomically(g_out, "");
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
