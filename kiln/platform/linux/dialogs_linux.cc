// Question and message dialogs: GtkMessageDialog, answered without blocking
// the loop (the answer arrives through the dialog's response signal).
//
// Implements: show_dialog for Ask (yes/no), Confirm (ok/cancel) and Message
// (ok), with the level as the dialog's icon. Closing a dialog counts as no.
// A warning's question defaults to its no button: one Return must never
// confirm a destructive step.

#include "linux_backend.h"

#include <gtk/gtk.h>

namespace kiln::platform::linux_backend {

namespace {

struct Pending {
  std::function<void(bool)> done;
};

GtkMessageType message_type(const std::string& level) {
  if (level == "warning") return GTK_MESSAGE_WARNING;
  if (level == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
  auto done = std::move(pending->done);
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(yes);
}

}  // namespace

void LinuxBackend::show_dialog(const DialogRequest& request, std::function<void(bool)> done) {
  if (!on_loop_thread()) {
    post([this, request, done = std::move(done)]() mutable { show_dialog(request, std::move(done)); });
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             message_type(request.level), GTK_BUTTONS_NONE, "%s",
                                             request.message.c_str());
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  auto label = [](const std::string& given, const char* fallback) {
    return given.empty() ? std::string(fallback) : given;
  };
  const bool warning = request.level == "warning";
  switch (request.kind) {
    case DialogRequest::Kind::Ask:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.no_label, "No").c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.yes_label, "Yes").c_str(), GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), warning ? GTK_RESPONSE_NO : GTK_RESPONSE_YES);
      break;
    case DialogRequest::Kind::Confirm:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.no_label, "Cancel").c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.yes_label, "Ok").c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), warning ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
      break;
    case DialogRequest::Kind::Message:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.yes_label, "Ok").c_str(), GTK_RESPONSE_OK);
      break;
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace kiln::platform::linux_backend
