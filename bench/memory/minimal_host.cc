// The anchor of the idle-memory figure: the least a GTK 3 / WebKitGTK 4.1
// host needs to show the program's two pages. One web context, a main window
// of 710 x 970 and a hidden 120 x 56 window, both loading from a custom
// scheme that serves the built web interface's files (unknown paths get
// index.html, as the program's page server does).
//
// Usage: minimal_host <folder with index.html>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string root;

const char* content_type(const std::string& path) {
  const auto ends = [&](const char* ext) { return path.size() >= std::char_traits<char>::length(ext) &&
                                                  path.compare(path.size() - std::char_traits<char>::length(ext),
                                                               std::string::npos, ext) == 0; };
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "text/html";
}

bool read(const std::string& path, std::string& out) {
  if (path.find("..") != std::string::npos) return false;
  std::ifstream in(root + path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::string body;
  if (!read(path, body)) {
    path = "/index.html";
    read(path, body);
  }
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), content_type(path));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GtkWidget* window(WebKitWebContext* context, const char* uri, int width, int height, bool shown) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), width, height);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(w), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show_all(w);
  if (!shown) gtk_widget_hide(w);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder with index.html>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "kiln", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "kiln");
  window(context, "kiln://localhost/", 710, 970, true);
  window(context, "kiln://localhost/recording-indicator", 120, 56, false);
  gtk_main();
  return 0;
}
