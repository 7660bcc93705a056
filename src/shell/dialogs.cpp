// The shell's dialogs over the main window: messages, questions, the wait
// notice, the save dialog and About.
#include <cstdlib>

#include "logging/log.h"
#include "shell/gtk_shell.h"

namespace hm::shell::gtk {

// Builds GTK dialogs over the main window and brings back their answers. The questions, messages
// and save dialog run through onMainAndWait, so the calling thread blocks until the user answers,
// while showWhile leaves its waiting to a worker thread. newMessageDialog only creates the dialog;
// whoever calls it shows and destroys it.
GtkWidget* newMessageDialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                            const std::string& message) {
  // Passed through "%s" so that a percent sign in the text is not read as a format.
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s", title.c_str());
  if (!message.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  return d;
}

namespace {

// Shows the dialog until answered; the response.
int runAndDestroy(GtkWidget* d) {
  // This runs a nested main loop: other events and calls queued for the main thread are still
  // handled while the dialog is open.
  const int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return r;
}

}  // namespace

// Only the Yes button gives true; dismissing the dialog with Escape counts as no.
bool GtkShell::askYesNo(const std::string& title, const std::string& message) {
  return onMainAndWait<bool>([&] {
    return runAndDestroy(newMessageDialog(mainParent(), GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, title, message)) ==
           GTK_RESPONSE_YES;
  });
}

void GtkShell::showError(const std::string& title, const std::string& message) {
  onMainAndWait<bool>([&] {
    runAndDestroy(newMessageDialog(mainParent(), GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, title, message));
    return true;
  });
}

void GtkShell::showInfo(const std::string& title, const std::string& message) {
  onMainAndWait<bool>([&] {
    runAndDestroy(newMessageDialog(mainParent(), GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, message));
    return true;
  });
}

// wait runs on a worker thread, then on the main thread. Both may run after this call has
// returned, so they must not refer to the caller's locals.
void GtkShell::showWhile(const std::string& message, std::function<void()> wait, std::function<void()> then) {
  runOnMain([this, message, wait = std::move(wait), then = std::move(then)]() mutable {
    GtkWidget* d = newMessageDialog(mainParent(), GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, message, "");
    gtk_window_set_deletable(GTK_WINDOW(d), FALSE);
    // Closing the notice does not end the wait.
    g_signal_connect(d, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_widget_show_all(d);
    // An exception leaving wait would end the process, as nothing on this thread catches it.
    std::thread([this, d, wait = std::move(wait), then = std::move(then)]() mutable {
      wait();
      runOnMain([d, then = std::move(then)] {
        // The notice goes first, so that a dialog opened by then does not have to compete with a
        // modal one.
        gtk_widget_destroy(d);
        then();
      });
    }).detach();
  });
}

std::optional<std::string> GtkShell::askSavePath(const std::string& suggestedName) {
#ifdef HM_AUTOMATION
  // Tests answer the dialog through the environment: its value is the
  // chosen path, an empty value a cancel.
  if (const char* answer = std::getenv("HM_TEST_SAVE_AS")) {
    if (!*answer) return std::nullopt;
    return std::string(answer);
  }
#endif
  return onMainAndWait<std::optional<std::string>>([&]() -> std::optional<std::string> {
    // A second request can arrive while the first dialog is open, because its nested loop keeps
    // running main-thread calls. It gets the same empty result as a cancel.
    if (saveDialogs_ > 0 || closing_) {
      log::warn("shell", "save dialog for {} refused: {}", suggestedName,
                closing_ ? "the application is closing" : "another one is open");
      return std::nullopt;
    }
    GtkWindow* parent = mainParent();
    ++saveDialogs_;
    // Lowers the count on every way out of the lambda; a count left at 1 would refuse all later
    // save dialogs.
    struct Open {
      int& n;
      ~Open() { --n; }
    } open{saveDialogs_};
    GtkWidget* d = gtk_file_chooser_dialog_new("Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    if (!suggestedName.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggestedName.c_str());
    std::optional<std::string> out;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      // Null when the choice has no local path; out then stays empty, as after a cancel.
      if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
        out = f;
        g_free(f);
      }
    }
    gtk_widget_destroy(d);
    return out;
  });
}

// Does not switch threads itself, so it must be called on the main thread. Unlike the dialogs
// above, it returns without waiting for the user.
void GtkShell::showAbout(const std::string& productName) {
  const auto& p = appConfig().product;
  gtk_show_about_dialog(mainParent(), "program-name", productName.c_str(), "version", p.version.c_str(), "copyright",
                        p.publisher.c_str(), "logo", logo_, nullptr);
}

}  // namespace hm::shell::gtk
