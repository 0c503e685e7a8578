// What start-up needs of the system: one running copy per user, and a
// failure's message when the loop may not run.
//
// Implements: claim_single_instance with a listening socket in the abstract
// namespace, named by the key and the user id; a later copy connects, which
// asks the first to show itself. Both sides check that the other end belongs
// to the same user, so another user's process can neither show our windows
// nor pass for our copy. show_startup_failure with a modal GtkMessageDialog.
// Does not implement: a hand-over of arguments (the program takes none).

#include "linux_backend.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

namespace kiln::platform::linux_backend {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == getuid();
}

gboolean on_instance_ready(gint fd, GIOCondition, gpointer data) {
  auto* backend = static_cast<LinuxBackend*>(data);
  bool asked = false;
  for (;;) {
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;  // none left (the socket does not block)
    asked = asked || peer_is_this_user(client);
    close(client);
  }
  if (asked) backend->second_start();
  return G_SOURCE_CONTINUE;
}

}  // namespace

Result<bool> LinuxBackend::claim_single_instance(const std::string& key, std::function<void()> on_second_start) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading NUL names an abstract socket: no file to clean up after a crash.
  const std::string name = std::string(1, '\0') + "kiln-instance/" + key + "/" + std::to_string(getuid());
  if (name.size() > sizeof address.sun_path) return fail("the instance name is too long");
  std::memcpy(address.sun_path, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  const auto* at = reinterpret_cast<const sockaddr*>(&address);

  // A copy that is just starting may hold the name before it listens.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errno_text("socket"));
    if (bind(fd, at, length) == 0) {
      if (listen(fd, 8) != 0) {
        close(fd);
        return fail(errno_text("listen"));
      }
      release_instance();
      instance_fd_ = fd;
      on_second_start_ = std::move(on_second_start);
      instance_source_ = g_unix_fd_add(fd, G_IO_IN, on_instance_ready, this);
      return true;
    }
    const int bind_error = errno;
    close(fd);
    if (bind_error != EADDRINUSE) {
      errno = bind_error;
      return fail(errno_text("bind"));
    }
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return fail(errno_text("socket"));
    if (connect(client, at, length) == 0) {
      const bool same_user = peer_is_this_user(client);
      close(client);
      if (!same_user) return fail("another user's process holds the name of the running copy");
      return false;
    }
    close(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("the running copy does not answer");
}

void LinuxBackend::second_start() {
  if (on_second_start_) on_second_start_();
}

void LinuxBackend::release_instance() {
  if (instance_source_ != 0) g_source_remove(instance_source_);
  instance_source_ = 0;
  if (instance_fd_ >= 0) close(instance_fd_);
  instance_fd_ = -1;
}

void LinuxBackend::show_startup_failure(const std::string& title, const std::string& message) {
  // The loop may never have run: GTK is set up here then.
  if (!running_) gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace kiln::platform::linux_backend
