/*
 * Turns a script dialog request of WebKit into a GTK dialog and carries the user's answer back
 * without blocking the shell's thread. Each dialog has a record, passed to both of its signals,
 * that holds a reference to the request. The response handler writes the answer and destroys the
 * widget; the destroy handler then closes the request and frees the record. An answer given by
 * code takes the same path as a click.
 */
#include "platform/shell/page_dialog.h"

namespace korvane::shell {
namespace {

struct Pending {
  WebKitScriptDialog* request;
  GtkWidget* entry;  // the prompt's text field, else null
  PageDialogSlot* slot;
};

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  // Escape and the title bar's close button arrive as other responses and count as cancelling.
  bool accepted = response == GTK_RESPONSE_OK;
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(p->request);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && accepted && p->entry != nullptr) {
    // Set only on acceptance; a cancelled prompt leaves the text unset, which the page receives as
    // null.
    webkit_script_dialog_prompt_set_text(p->request, gtk_entry_get_text(GTK_ENTRY(p->entry)));
  } else if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_PROMPT) {
    webkit_script_dialog_confirm_set_confirmed(p->request, accepted);
  }
  // This runs onDestroy, which deletes the record, so p must not be used afterwards.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also when the page's window goes first: the page's call then returns as cancelled.
void onDestroy(GtkWidget* dialog, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  // A later dialog may have taken the slot, and its entry must stay.
  if (p->slot->dialog == dialog) p->slot->dialog = nullptr;
  webkit_script_dialog_close(p->request);
  webkit_script_dialog_unref(p->request);
  delete p;
}

}  // namespace

bool showPageDialog(GtkWindow* parent, WebKitScriptDialog* request, const std::string& title,
                    PageDialogSlot& slot) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  const char* message = webkit_script_dialog_get_message(request);
  // The page's message goes in through "%s", so a percent sign in it is shown as text.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      message != nullptr ? message : "");
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (!alert) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    const char* initial = webkit_script_dialog_prompt_get_default_text(request);
    gtk_entry_set_text(GTK_ENTRY(entry), initial != nullptr ? initial : "");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_container_add(GTK_CONTAINER(area), entry);
    gtk_widget_show(entry);
  }
  // The reference keeps the request open after the signal handler returns. The slot is kept by
  // address and must outlive the dialog.
  auto* pending = new Pending{webkit_script_dialog_ref(request), entry, &slot};
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(onDestroy), pending);
  slot.dialog = dialog;
  gtk_widget_show(dialog);
  return true;
}

std::string pageDialogText(const PageDialogSlot& slot) {
  if (slot.dialog == nullptr) return "";
  gchar* text = nullptr;
  g_object_get(slot.dialog, "text", &text, nullptr);
  std::string out = std::string(gtk_window_get_title(GTK_WINDOW(slot.dialog))) + ": " +
                    (text != nullptr ? text : "");
  g_free(text);
  return out;
}

bool answerPageDialog(PageDialogSlot& slot, bool accept) {
  if (slot.dialog == nullptr) return false;
  // The response is handled before this call returns, so the slot is normally empty afterwards.
  gtk_dialog_response(GTK_DIALOG(slot.dialog), accept ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
  return true;
}

}  // namespace korvane::shell
