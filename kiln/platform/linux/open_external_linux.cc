// Opening addresses with the desktop's default handler (GIO; xdg-open's
// database). The caller has checked the address; we only hand it over.
//
// Implements: open_external (any thread).

#include "linux_backend.h"

#include <gio/gio.h>

namespace kiln::platform::linux_backend {

Status LinuxBackend::open_external(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("cannot open " + url + ": " + text);
  }
  return ok();
}

}  // namespace kiln::platform::linux_backend
