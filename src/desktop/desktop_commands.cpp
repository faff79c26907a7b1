// Opener, dialogs, clipboard, process restart and notification permission of the real window.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/host.h"
#include "desktop/chooser_start.h"
#include "desktop/framework_commands.h"
#include "desktop/link_policy.h"
#include "desktop/opener.h"
#include "desktop/test_hooks.h"
#include "desktop/webview.h"

namespace corvexa::desktop {
namespace {

using app::Invocation;
using app::json;
using app::Reply;

// Framework calls may send their options flat or nested under "options".
const json& options_of(const Invocation& inv) {
    if (inv.args.contains("options") && inv.args["options"].is_object()) return inv.args["options"];
    return inv.args;
}

// A missing key and a value of another type both give nullopt, so a caller's `value_or` default
// covers the two alike; an empty string is a value and is kept. `contains` must come first,
// because `[]` on a const object may not be given a key it lacks.
std::optional<std::string> text_arg(const json& args, const char* key) {
    if (!args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
}

bool bool_arg(const json& args, const char* key) {
    return args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

void answer(const Reply& reply, Result<void> result) {
    if (result) reply.ok(nullptr);
    else reply.err(result.error());
}

// --- dialogs -------------------------------------------------------------------------------------

// Test builds answer every dialog with the canned answer a test gave, instead of showing one.
bool answered_by_test_hook(const Reply& reply, const std::string& kind) {
    // Returns true once the reply is used up, also when the canned text does not parse, so the
    // caller must then show nothing. With exceptions off, bad text parses to a discarded value; a
    // canned `null` is valid JSON and reads like a cancelled chooser.
    auto canned = test_hooks::dialog_answer();
    if (!canned) return false;
    test_hooks::log("dialog " + kind);
    json value = json::parse(*canned, nullptr, false);
    if (value.is_discarded()) reply.err("the canned dialog answer is not JSON");
    else reply.ok(std::move(value));
    return true;
}

// A malformed entry is skipped and the others still apply.
void add_filters(GtkFileChooser* chooser, const json& options) {
    if (!options.contains("filters") || !options["filters"].is_array()) return;
    for (const auto& entry : options["filters"]) {
        if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : "";
        for (const auto& extension : entry["extensions"]) {
            if (!extension.is_string()) continue;
            // Extensions come without a dot: "png" becomes the pattern "*.png". "*" is passed
            // through, since "*.*" would hide files that have no dot in their name.
            const auto text = extension.get<std::string>();
            gtk_file_filter_add_pattern(filter, (text == "*" ? std::string("*") : "*." + text).c_str());
        }
        gtk_file_filter_set_name(filter, name.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// What the response handler needs after `show_chooser` has returned. It lives on the heap, passes
// through the signal's data pointer and is freed by `on_chooser_response`.
struct ChooserCall {
    Reply reply;
    bool multiple = false;
};

// Ends what `show_chooser` began: it takes back the `ChooserCall`, replies once and drops the
// dialog's reference, so it must run a single time per dialog. The page gets null for a cancelled
// dialog, an array of paths when several may be chosen (also for one file), else one path as a
// string.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(data));
    if (response != GTK_RESPONSE_ACCEPT) {
        call->reply.ok(nullptr);
    } else if (call->multiple) {
        json paths = json::array();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next) {
            // JSON copies the characters, so the name can be freed in the same turn;
            // `g_slist_free` below releases the list's nodes but not the names they point to.
            paths.push_back(static_cast<char*>(item->data));
            g_free(item->data);
        }
        g_slist_free(files);
        call->reply.ok(std::move(paths));
    } else {
        char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        call->reply.ok(path ? json(path) : json(nullptr));
        g_free(path);
    }
    g_object_unref(dialog);
}

// Returns as soon as the dialog is shown; the reply is sent later from `on_chooser_response`,
// which also inherits the dialog's one reference. GTK calls make this main thread only.
void show_chooser(WebView& view, const Invocation& inv, GtkFileChooserAction action) {
    const json options = options_of(inv);
    const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    const bool directory = bool_arg(options, "directory");
    // `directory` is ignored for a save, and so is `multiple` below: a save names a single file.
    if (!save && directory) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    const std::string title = text_arg(options, "title").value_or(save ? "Save" : "Open");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), view.native_window(inv.window), action,
                                                               nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    auto* call = new ChooserCall{inv.reply, !save && bool_arg(options, "multiple")};
    gtk_file_chooser_set_select_multiple(chooser, call->multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // A bare name opens in the home folder, not in the folder the program was started from; GTK
    // would open its "Recent" view without a folder at all.
    const auto start = chooser_start(text_arg(options, "defaultPath").value_or(""), g_get_home_dir(),
                                     [](const std::string& p) { return g_file_test(p.c_str(), G_FILE_TEST_IS_DIR) != 0; });
    gtk_file_chooser_set_current_folder(chooser, start.folder.c_str());
    if (!start.name.empty()) {
        // Avoids a doubled slash at the root: "/" and "etc" give "/etc", while "/home/u" and
        // "a.txt" give "/home/u/a.txt".
        const std::string full = start.folder == "/" ? "/" + start.name : start.folder + "/" + start.name;
        // A save proposes the name even when no such file exists yet; an open preselects it if the
        // file is there.
        if (save) gtk_file_chooser_set_current_name(chooser, start.name.c_str());
        else if (g_file_test(full.c_str(), G_FILE_TEST_EXISTS)) gtk_file_chooser_set_filename(chooser, full.c_str());
    }
    add_filters(chooser, options);
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message(WebView& view, const Invocation& inv) {
    const json options = options_of(inv);
    // The message is looked for at the top level first, because `options_of` no longer looks there
    // once "options" is nested: {"message": "Hi", "options": {"kind": "error"}} shows "Hi" as an
    // error. With no message in either place the dialog text is empty.
    const std::string message = text_arg(inv.args, "message").value_or(text_arg(options, "message").value_or(""));
    const std::string kind = text_arg(options, "kind").value_or("info");
    const std::string buttons = text_arg(options, "buttons").value_or("Ok");
    const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                : kind == "error" ? GTK_MESSAGE_ERROR
                                                  : GTK_MESSAGE_INFO;
    const GtkButtonsType set = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                               : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                                     : GTK_BUTTONS_OK;
    // The text goes through "%s" because GTK reads this argument as a printf format; a percent
    // sign in the message would otherwise be taken for a conversion.
    GtkWidget* dialog = gtk_message_dialog_new(view.native_window(inv.window), GTK_DIALOG_MODAL, type, set, "%s",
                                               message.c_str());
    if (auto title = text_arg(options, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    // The dialog outlives this call, so the response handler owns a heap copy of the reply and
    // frees it after answering.
    auto* reply = new Reply(inv.reply);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
                         // Closing the window without a button gives a response not listed here
                         // and so reads "Cancel", even in a dialog with just OK; a "YesNo" dialog
                         // can thus give three answers.
                         const char* pressed = response == GTK_RESPONSE_OK       ? "Ok"
                                               : response == GTK_RESPONSE_YES    ? "Yes"
                                               : response == GTK_RESPONSE_NO     ? "No"
                                                                                 : "Cancel";
                         reply->ok(pressed);
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     reply);
    gtk_widget_show(dialog);
}

// --- clipboard -----------------------------------------------------------------------------------

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

}  // namespace

// `open_url` moves to the main thread and answers from the opener's callback; `open_path` and
// `reveal_item` are called right where the handler runs. The callbacks hold a copy of the reply,
// as they may run after the handler has returned.
void register_opener(app::Host& host) {
    host.set_framework_handler("opener|open_url", [](Invocation& inv) {
        auto url = text_arg(inv.args, "url");
        if (!url) return inv.reply.err("opener|open_url: missing url");
        // The host checked the URL against the opener's scope; this is the platform's own floor.
        if (!is_openable_externally(*url)) return inv.reply.err(fmt::format("Not allowed to open url {}", *url));
        WebView::on_main([url = *url, reply = inv.reply] {
            open_external(url, [reply](Result<void> opened) { answer(reply, std::move(opened)); });
        });
    });
    host.set_framework_handler("opener|open_path", [](Invocation& inv) {
        auto path = text_arg(inv.args, "path");
        if (!path) return inv.reply.err("opener|open_path: missing path");
        open_path(*path, text_arg(inv.args, "with"), [reply = inv.reply](Result<void> opened) { answer(reply, std::move(opened)); });
    });
    host.set_framework_handler("opener|reveal_item_in_dir", [](Invocation& inv) {
        // `path` and `paths` may come together: {"path": "/a", "paths": ["/b", 3]} reveals "/a"
        // and then "/b", the number being skipped.
        std::vector<std::string> paths;
        if (auto path = text_arg(inv.args, "path")) paths.push_back(*path);
        if (inv.args.contains("paths") && inv.args["paths"].is_array())
            for (const auto& p : inv.args["paths"])
                if (p.is_string()) paths.push_back(p.get<std::string>());
        if (paths.empty()) return inv.reply.err("opener|reveal_item_in_dir: missing path");
        // The first failure ends the loop and is the reply; the items before it have been revealed
        // by then.
        for (const auto& path : paths)
            if (auto shown = reveal_item(path); !shown) return inv.reply.err(shown.error());
        inv.reply.ok(nullptr);
    });
}

// The handlers keep a reference to `view`, so it must outlive them, but copy `inv` whole, as the
// dialog code reads its arguments, window and reply later. The canned answer is tried before work
// is put on the main thread.
void register_dialog(app::Host& host, WebView& view) {
    host.set_framework_handler("dialog|open", [&view](Invocation& inv) {
        if (answered_by_test_hook(inv.reply, "open")) return;
        WebView::on_main([&view, inv] { show_chooser(view, inv, GTK_FILE_CHOOSER_ACTION_OPEN); });
    });
    host.set_framework_handler("dialog|save", [&view](Invocation& inv) {
        if (answered_by_test_hook(inv.reply, "save")) return;
        WebView::on_main([&view, inv] { show_chooser(view, inv, GTK_FILE_CHOOSER_ACTION_SAVE); });
    });
    host.set_framework_handler("dialog|message", [&view](Invocation& inv) {
        if (answered_by_test_hook(inv.reply, "message")) return;
        WebView::on_main([&view, inv] { show_message(view, inv); });
    });
}

void register_clipboard(app::Host& host) {
    host.set_framework_handler("clipboard|read_text", [](Invocation& inv) {
        WebView::on_main([reply = inv.reply] {
            // The clipboard's owner answers later, so the reply travels as a heap object through
            // the C callback's data pointer and is freed there. Null text means that none is
            // offered, and the page gets null rather than an empty string.
            gtk_clipboard_request_text(
                system_clipboard(),
                [](GtkClipboard*, const gchar* text, gpointer data) {
                    std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
                    reply->ok(text ? json(text) : json(nullptr));
                },
                new Reply(reply));
        });
    });
    host.set_framework_handler("clipboard|write_text", [](Invocation& inv) {
        auto text = text_arg(inv.args, "text");
        if (!text) return inv.reply.err("clipboard|write_text: missing text");
        WebView::on_main([text = *text, reply = inv.reply] {
            // GTK copies the text and wants its length in bytes, which `size()` is.
            // `gtk_clipboard_store` then asks for the contents to be kept by a clipboard manager,
            // so that they can outlast this program.
            gtk_clipboard_set_text(system_clipboard(), text.c_str(), static_cast<gint>(text.size()));
            gtk_clipboard_store(system_clipboard());
            reply.ok(nullptr);
        });
    });
}

void register_process(app::Host& host, std::function<void()> restart) {
    host.set_framework_handler("process|restart", [restart = std::move(restart)](Invocation& inv) {
        // The page never hears back: the process is about to end. Answering first keeps the call
        // from being reported as dropped.
        inv.reply.ok(nullptr);
        restart();
    });
}

void register_notification(app::Host& host) {
    // The desktop has no permission model for notifications: they are always allowed.
    host.set_framework_handler("notification|is_permission_granted", [](Invocation& inv) { inv.reply.ok(true); });
    host.set_framework_handler("notification|request_permission", [](Invocation& inv) { inv.reply.ok("granted"); });
    host.set_framework_handler("notification|permission_state", [](Invocation& inv) { inv.reply.ok("granted"); });
}

}  // namespace corvexa::desktop
