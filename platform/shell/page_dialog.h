#pragma once
// The page's alert, confirm and prompt boxes as the desktop's own dialogs: a GTK message dialog
// titled with the application's name over the page's window, in place of the web view's default
// box that names the page's address.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace korvane::shell {

// Where an open page dialog is kept while it waits for the user (shell thread only).
struct PageDialogSlot {
  GtkWidget* dialog = nullptr;
};

// Shows the dialog for `request` over `parent` without waiting: the page's call returns once the
// user answers. True: the request is taken.
bool showPageDialog(GtkWindow* parent, WebKitScriptDialog* request, const std::string& title,
                    PageDialogSlot& slot);

// The open dialog's title and text ("" when none), and an answer given as the user would.
std::string pageDialogText(const PageDialogSlot& slot);
bool answerPageDialog(PageDialogSlot& slot, bool accept);

}  // namespace korvane::shell
