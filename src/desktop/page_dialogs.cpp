/*
 * Answers the page's script dialogs and file inputs with GTK dialogs, without blocking the main
 * loop. Each signal handler returns TRUE to tell WebKit that the request is taken. When the answer
 * comes later, the handler keeps a reference to the request, which the matching response callback
 * or script callback releases after answering. A canned test answer takes a shorter path: it is
 * logged and applied with no dialog shown. File choosers also share one remembered folder, written
 * when files are selected and read when the next chooser opens.
 */
#include "desktop/page_dialogs.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/bridge_script.h"
#include "desktop/test_hooks.h"

namespace corvexa::desktop {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* dialog_title = "Corvexa";

// The folder the last file chooser of an input ended in; choosers start there.
std::string& last_folder() {
    // One value for the whole process, so choosers of different views share it. It is empty until
    // the first selection, and nothing locks it: use it on the main thread only.
    static std::string folder;
    return folder;
}

std::string start_folder() {
    const auto& last = last_folder();
    // The remembered folder may have been deleted or unmounted since, so it is tested at each use
    // and the home directory stands in.
    if (!last.empty() && g_file_test(last.c_str(), G_FILE_TEST_IS_DIR)) return last;
    return g_get_home_dir();
}

GtkWindow* window_of(WebKitWebView* view) {
    // For a widget outside any window GTK returns the topmost ancestor, possibly the view itself,
    // hence the type check. A null result gives a dialog without a parent.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

// No value means that no answer is canned and the real dialog is shown. Text that is not valid
// JSON becomes JSON null, which both callers treat as a refusal: a script dialog is declined, a
// file chooser cancelled.
std::optional<json> canned_answer() {
    auto canned = test_hooks::dialog_answer();
    if (!canned) return std::nullopt;
    json value = json::parse(*canned, nullptr, false);
    return value.is_discarded() ? json(nullptr) : value;
}

bool accepts(const json& answer) {
    // Comparing JSON values of different types gives false and does not throw, so null, numbers
    // and arrays all count as a refusal.
    return answer == "Ok" || answer == "Yes" || answer == true;
}

const char* kind_name(WebKitScriptDialogType type) {
    switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: return "alert";
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: return "confirm";
    case WEBKIT_SCRIPT_DIALOG_PROMPT: return "prompt";
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: return "leave";
    }
    return "alert";
}

// --- alert, confirm, prompt ----------------------------------------------------------------------

void answer_script_dialog(WebKitScriptDialog* dialog, bool accepted, const char* text) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, accepted);
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // A prompt whose text is never set answers null: the page's "cancelled".
        if (accepted && text) webkit_script_dialog_prompt_set_text(dialog, text);
        break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
}

// Carries one script dialog from its signal to the response. It owns a reference to `dialog`;
// `entry` belongs to the message box and stays null except for a prompt.
struct ScriptDialogCall {
    WebKitScriptDialog* dialog;
    GtkWidget* entry = nullptr;
};

void on_script_dialog_response(GtkDialog* box, gint response, gpointer data) {
    std::unique_ptr<ScriptDialogCall> call(static_cast<ScriptDialogCall*>(data));
    // Closing the box by Escape or the window button arrives as another response code and so
    // counts as Cancel.
    const bool accepted = response == GTK_RESPONSE_OK;
    // The text belongs to the entry, so it has to be read before the box is destroyed below. The
    // answer also has to be set before the close, which lets the waiting page script go on.
    answer_script_dialog(call->dialog, accepted, call->entry ? gtk_entry_get_text(GTK_ENTRY(call->entry)) : nullptr);
    webkit_script_dialog_close(call->dialog);
    webkit_script_dialog_unref(call->dialog);
    gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    const char* message = webkit_script_dialog_get_message(dialog);
    if (auto canned = canned_answer()) {
        test_hooks::log(fmt::format("script-dialog {} {}", kind_name(type), json(message ? message : "").dump()));
        // For a prompt, a canned string is the text typed, even "Cancel". A canned true accepts
        // the prompt without a text, so the page still gets null.
        const bool text_answer = type == WEBKIT_SCRIPT_DIALOG_PROMPT && canned->is_string();
        answer_script_dialog(dialog, text_answer || accepts(*canned),
                             text_answer ? canned->get_ref<const std::string&>().c_str() : nullptr);
        return TRUE;
    }
    const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
    // The page's message goes through "%s", so a percent sign in it is shown as it is and not read
    // as a format.
    GtkWidget* box = gtk_message_dialog_new(window_of(view), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                            message ? message : "");
    gtk_window_set_title(GTK_WINDOW(box), dialog_title);
    if (!alert) gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    // The extra reference keeps the dialog open after this handler returns; without it WebKit
    // would end the dialog at once, before the user answers.
    auto* call = new ScriptDialogCall{webkit_script_dialog_ref(dialog)};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        call->entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(call->entry), webkit_script_dialog_prompt_get_default_text(dialog));
        // Enter in the entry triggers the default response, set to OK above.
        gtk_entry_set_activates_default(GTK_ENTRY(call->entry), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), call->entry);
        gtk_widget_show(call->entry);
    }
    g_signal_connect(box, "response", G_CALLBACK(on_script_dialog_response), call);
    gtk_widget_show(box);
    if (call->entry) gtk_widget_grab_focus(call->entry);
    return TRUE;
}

// --- <input type="file"> --------------------------------------------------------------------------

// A name pattern that matches the extension in any letter case: ".json" gives "*.[jJ][sS][oO][nN]".
std::string extension_pattern(std::string_view extension) {
    // Expects a leading dot, which is cut off here; an empty text would make substr throw.
    std::string pattern = "*.";
    for (char c : extension.substr(1)) {
        const char lower = static_cast<char>(g_ascii_tolower(c));
        const char upper = static_cast<char>(g_ascii_toupper(c));
        // Characters without two ASCII cases stay single: ".mp3" gives "*.[mM][pP]3".
        if (lower == upper) pattern += c;
        else pattern += fmt::format("[{}{}]", lower, upper);
    }
    return pattern;
}

// The chooser's filter for the input's accept list: the types the engine read from it, and a name
// pattern for each of its extensions, which the engine does not pass on (the page gives them as
// ".json"). None when the input accepts anything.
GtkFileFilter* accept_filter(WebKitFileChooserRequest* request, const std::string& accept) {
    GtkFileFilter* filter = nullptr;
    // Creates the filter at the first rule, so an input without types or extensions yields null
    // and not a filter that matches nothing.
    auto rules = [&]() {
        if (!filter) {
            filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, "Accepted Files");
        }
        return filter;
    };
    if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request)) {
        for (auto* type = types; *type; ++type) gtk_file_filter_add_mime_type(rules(), *type);
    }
    gchar** entries = g_strsplit(accept.c_str(), ",", -1);
    for (gchar** entry = entries; *entry; ++entry) {
        std::string item = g_strstrip(*entry);
        // Only extensions are taken here: from ".json, image/png" the item ".json" becomes a
        // pattern, while "image/png" is left to the engine's types above. A lone "." is skipped.
        if (item.size() > 1 && item.front() == '.') gtk_file_filter_add_pattern(rules(), extension_pattern(item).c_str());
    }
    g_strfreev(entries);
    return filter;
}

// The rules of a chooser's filter (types and name patterns, such as "*.[jJ][sS][oO][nN]"),
// comma-separated; empty without a filter.
std::string filter_rules(GtkFileFilter* filter) {
    std::string list;
    if (!filter) return list;
    // The variant comes back floating; sinking it makes it ours to release. Its second child is
    // the list of rules, each a kind and a text.
    GVariant* rules = g_variant_ref_sink(gtk_file_filter_to_gvariant(filter));
    GVariant* entries = g_variant_get_child_value(rules, 1);
    GVariantIter iter;
    g_variant_iter_init(&iter, entries);
    guint32 kind = 0;
    // Borrowed from the variant by "&s", so each rule is copied into the list before the variants
    // are released.
    const gchar* rule = nullptr;
    while (g_variant_iter_next(&iter, "(u&s)", &kind, &rule)) list += (list.empty() ? "" : ",") + std::string(rule);
    g_variant_unref(entries);
    g_variant_unref(rules);
    return list;
}

void choose(WebKitFileChooserRequest* request, const std::vector<std::string>& paths) {
    // An empty list is a cancel and leaves the remembered folder as it was.
    if (paths.empty()) return webkit_file_chooser_request_cancel(request);
    std::vector<const char*> list;
    for (const auto& path : paths) list.push_back(path.c_str());
    list.push_back(nullptr);
    // The first path decides the folder: "/home/a/x.json" makes the next chooser start in
    // "/home/a".
    gchar* folder = g_path_get_dirname(paths.front().c_str());
    last_folder() = folder;
    g_free(folder);
    webkit_file_chooser_request_select_files(request, list.data());
}

void on_file_chooser_response(GtkNativeDialog* chooser, gint response, gpointer data) {
    auto* request = static_cast<WebKitFileChooserRequest*>(data);
    std::vector<std::string> paths;
    // With any other response the list stays empty, which `choose` turns into a cancel.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
        for (GSList* item = files; item; item = item->next) {
            paths.emplace_back(static_cast<char*>(item->data));
            g_free(item->data);
        }
        g_slist_free(files);
    }
    choose(request, paths);
    // Releases the reference taken when the signal was connected, then the chooser itself, which
    // had to live until its response.
    g_object_unref(request);
    g_object_unref(chooser);
}

void open_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, const std::string& accept) {
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    const char* title = multiple ? "Open Files" : "Open File";
    // Built before the canned check so that the test log can show its rules.
    GtkFileFilter* accepted = accept_filter(request, accept);
    if (auto canned = canned_answer()) {
        test_hooks::log(fmt::format("file-chooser {} multiple={} folder={} accept={}", json(title).dump(), multiple ? 1 : 0,
                                    json(start_folder()).dump(), filter_rules(accepted)));
        // No chooser takes the filter on this path. It is still floating, so it is sunk first and
        // then released.
        if (accepted) g_object_unref(g_object_ref_sink(accepted));
        std::vector<std::string> paths;
        if (canned->is_string()) paths.push_back(canned->get<std::string>());
        // A single-file input takes just the first string: ["/a", "/b"] selects "/a". Entries that
        // are not strings are skipped.
        if (canned->is_array())
            for (const auto& path : *canned)
                if (path.is_string() && (multiple || paths.empty())) paths.push_back(path.get<std::string>());
        choose(request, paths);
        return;
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title, window_of(view), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start_folder().c_str());
    if (accepted) {
        // The chooser sinks the new filter and owns it from here.
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), accepted);
        // A second filter lets the user reach files outside the accept list. Without an accept
        // list no filter is needed.
        GtkFileFilter* all = gtk_file_filter_new();
        gtk_file_filter_set_name(all, "All Files");
        gtk_file_filter_add_pattern(all, "*");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);
    }
    // This reference is the response handler's own; the caller drops its reference as soon as this
    // function returns.
    g_signal_connect(chooser, "response", G_CALLBACK(on_file_chooser_response), g_object_ref(request));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The input's accept list is read from the bridge's private world (the page's own script cannot
// change what it answers), then the chooser opens. The request is held until then.
gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    webkit_web_view_evaluate_javascript(
        view, "typeof window.__corvexaFileAccept === 'function' ? window.__corvexaFileAccept() : ''", -1, bridge_world,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* request = static_cast<WebKitFileChooserRequest*>(data);
            GError* error = nullptr;
            // Stays empty when the script fails or gives something other than a string. The
            // chooser then opens with only the engine's types, so the request is still answered.
            std::string accept;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
                if (jsc_value_is_string(value)) {
                    gchar* text = jsc_value_to_string(value);
                    accept = text;
                    g_free(text);
                }
                g_object_unref(value);
            }
            if (error) g_error_free(error);
            open_chooser(WEBKIT_WEB_VIEW(source), request, accept);
            g_object_unref(request);
        },
        g_object_ref(request));
    // Returned before the script has answered; the reference passed above keeps the request alive
    // until the callback runs.
    return TRUE;
}

}  // namespace

// Connects both handlers without user data: they work from the view and request that the signal
// passes.
void attach_page_dialogs(WebKitWebView* view) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
}

}  // namespace corvexa::desktop
