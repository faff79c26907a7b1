#pragma once
// The dialogs a page asks the engine for, shown as the application's own: alert, confirm and prompt
// boxes titled "Corvexa" with the page's text (alert: OK; confirm: Cancel and OK; prompt: a text
// field, Cancel and OK), and the file chooser of an <input type="file">, titled for its action,
// opening in the home folder or the folder chosen last, filtered by the input's accept list and
// allowing several files when the input does.
//
// Test builds answer them like every other dialog: with CORVEXA_TEST_DIALOG set nothing is shown,
// the test log gets one line per dialog and the canned answer decides:
//   script-dialog alert|confirm|prompt|leave "TEXT"   confirm and leave: "Ok", "Yes" or true accept;
//                                                      prompt: a string is the text typed, anything
//                                                      else cancels
//   file-chooser "TITLE" multiple=0|1 folder="FOLDER" accept=RULES
//                     the folder it would open in and its filter's types and patterns ("*.json");
//                     a path or a list of paths chooses them, anything else cancels
// A view driven by WebDriver shows the same dialogs: its tests answer them through the hooks or the
// X server, not through the engine's own box.

typedef struct _WebKitWebView WebKitWebView;

namespace corvexa::desktop {

// Main thread.
void attach_page_dialogs(WebKitWebView* view);

}  // namespace corvexa::desktop
