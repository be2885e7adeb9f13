// The states of a view beyond its loads: URL changes within a document, JavaScript dialogs, the
// web process, the page context menu, the pages the backend shows in place of the engine's
// English ones, the agent's own scripts and the capture.

#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/png_writer.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace tirvo::platform::gtk {

namespace {

// How long a capture waits, at most, for the view to draw at its own size.
constexpr int kCaptureTries = 100;
constexpr guint kCaptureRetryMs = 20;
// How long the script calls of a replaced document may still answer (see document_committed).
constexpr guint kReplacedScriptGraceMs = 500;

// The German labels of the engine's own context-menu items.
const std::map<WebKitContextMenuAction, const char*>& context_labels() {
    // Built on the first call and kept for the life of the program, so the references and label
    // pointers handed out stay valid. An action without an entry here keeps the engine's label.
    static const std::map<WebKitContextMenuAction, const char*> labels = {
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, "Link öffnen"},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, "Link in neuem Tab öffnen"},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, "Ziel speichern unter …"},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "Linkadresse kopieren"},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, "Grafik in neuem Tab öffnen"},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, "Grafik speichern unter …"},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, "Grafik kopieren"},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD, "Grafikadresse kopieren"},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, "Rahmen in neuem Tab öffnen"},
        {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "Zurück"},
        {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "Vor"},
        {WEBKIT_CONTEXT_MENU_ACTION_STOP, "Laden abbrechen"},
        {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "Neu laden"},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY, "Kopieren"},
        {WEBKIT_CONTEXT_MENU_ACTION_CUT, "Ausschneiden"},
        {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "Einfügen"},
        {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "Löschen"},
        {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "Alles auswählen"},
        {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, "Eingabemethoden"},
        {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, "Unicode-Steuerzeichen einfügen"},
        {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, "Keine Vorschläge"},
        {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, "Ignorieren"},
        {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, "Zum Wörterbuch hinzufügen"},
        {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR, "Grammatik ignorieren"},
        {WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU, "Schrift"},
        {WEBKIT_CONTEXT_MENU_ACTION_BOLD, "Fett"},
        {WEBKIT_CONTEXT_MENU_ACTION_ITALIC, "Kursiv"},
        {WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE, "Unterstrichen"},
        {WEBKIT_CONTEXT_MENU_ACTION_OUTLINE, "Kontur"},
        {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, "Element untersuchen"},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, "Video in neuem Tab öffnen"},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, "Audio in neuem Tab öffnen"},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD, "Videoadresse kopieren"},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD, "Audioadresse kopieren"},
        {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS, "Steuerelemente anzeigen"},
        {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP, "Endlos wiederholen"},
        {WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN, "Vollbild"},
        {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, "Abspielen"},
        {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE, "Pause"},
        {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE, "Stumm schalten"},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, "Video speichern unter …"},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, "Audio speichern unter …"},
        {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, "Emoji einfügen"},
        {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "Als reinen Text einfügen"},
    };
    return labels;
}

// Rebuilds each of the engine's items with its German label, in place; items of others
// (spelling guesses, extensions) stay as they are.
void relabel_menu(WebKitContextMenu* menu) {
    const auto& labels = context_labels();
    // The items are copied out first, because the loop below removes and inserts entries in the
    // very list that is being walked.
    std::vector<WebKitContextMenuItem*> items;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        items.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
    }
    // The index is also the menu position. That holds because each replacement goes back to the
    // place of the item it replaces and separators are counted too.
    for (size_t i = 0; i < items.size(); ++i) {
        WebKitContextMenuItem* item = items[i];
        if (webkit_context_menu_item_is_separator(item)) continue;
        const auto found = labels.find(webkit_context_menu_item_get_stock_action(item));
        WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item);
        // The submenu is done before the check for a label, so entries below a parent that has no
        // German label of its own are still translated.
        if (submenu) relabel_menu(submenu);
        if (found == labels.end()) continue;
        WebKitContextMenuItem* replacement = nullptr;
        if (submenu) {
            // This extra reference keeps the submenu alive between the moment the old item lets go
            // of it and the moment the new item takes it.
            g_object_ref(submenu);
            // The submenu moves into the new item; the old one must let go of it first.
            webkit_context_menu_item_set_submenu(item, nullptr);
            replacement = webkit_context_menu_item_new_with_submenu(found->second, submenu);
            g_object_unref(submenu);
        } else {
            // Made from the same stock action, the new item does what the old one did; only its
            // label differs.
            replacement = webkit_context_menu_item_new_from_stock_action_with_label(
                webkit_context_menu_item_get_stock_action(item), found->second);
        }
        // Remove first, then insert: with five items and i = 2, the later ones move up to 2 and 3,
        // and the insertion at 2 pushes them back to 3 and 4. The old item must not be used after
        // this.
        webkit_context_menu_remove(menu, item);
        webkit_context_menu_insert(menu, replacement, static_cast<gint>(i));
    }
}

// The engine's dialog is drawn inside the view with texts of its own; these are the German ones.
const char* german_dialog_text(const char* text) {
    // Only whole texts match, byte for byte. The underscore marks the mnemonic letter in GTK, so
    // forms with and without it need entries of their own.
    static const std::pair<const char*, const char*> texts[] = {
        {"_Cancel", "_Abbrechen"},
        {"Cancel", "Abbrechen"},
        {"_OK", "_OK"},
        {"_Close", "_Schließen"},
        {"Stay on Page", "Auf der Seite bleiben"},
        {"Leave Page", "Seite verlassen"},
        {"Are you sure you want to leave this page?",
         "Soll diese Seite wirklich verlassen werden?"},
    };
    // A button without a text label has a null label, which strcmp could not take.
    if (!text) return nullptr;
    for (const auto& [from, to] : texts) {
        if (std::strcmp(text, from) == 0) return to;
    }
    // Null tells relabel_dialog to leave the widget's text alone, as it must for a message that
    // the page wrote.
    return nullptr;
}

// Walks the widget tree from the top and replaces the texts that german_dialog_text knows. It can
// run on a dialog that is already translated, since the German texts match no entry that would
// change them.
void relabel_dialog(GtkWidget* widget) {
    if (GTK_IS_BUTTON(widget)) {
        if (const char* de = german_dialog_text(gtk_button_get_label(GTK_BUTTON(widget)))) {
            gtk_button_set_label(GTK_BUTTON(widget), de);
        }
    } else if (GTK_IS_LABEL(widget)) {
        if (const char* de = german_dialog_text(gtk_label_get_text(GTK_LABEL(widget)))) {
            gtk_label_set_text(GTK_LABEL(widget), de);
        }
    }
    // Not an else branch: a GtkButton is itself a container, and a button may hold its text in a
    // child label instead of its own label property.
    if (GTK_IS_CONTAINER(widget)) {
        // The forall variant also visits internal children, which gtk_container_foreach would
        // leave out.
        gtk_container_forall(
            GTK_CONTAINER(widget), [](GtkWidget* child, gpointer) { relabel_dialog(child); },
            nullptr);
    }
}

// The snapshot, an image surface of the engine's, as a PNG file.
Result<std::vector<uint8_t>> surface_png(cairo_surface_t* surface) {
    const cairo_status_t status = cairo_surface_status(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        return make_error(std::string(cairo_status_to_string(status)) + " (" +
                          std::to_string(static_cast<int>(status)) + ")");
    }
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32 &&
         cairo_image_surface_get_format(surface) != CAIRO_FORMAT_RGB24)) {
        return make_error("das Bild der Ansicht hat ein unbekanntes Format");
    }
    cairo_surface_flush(surface);
    PixelImage pixels;
    pixels.data = cairo_image_surface_get_data(surface);
    pixels.width = cairo_image_surface_get_width(surface);
    pixels.height = cairo_image_surface_get_height(surface);
    pixels.stride = cairo_image_surface_get_stride(surface);
    pixels.has_alpha = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32;
    return encode_png(pixels);
}

// A later step for a view, dropped when the view has gone meanwhile.
struct Later {
    // A reference of its own, so that the cancelled state can still be read after the view is
    // destroyed. The plain pointer below may be followed only while this is not cancelled; the
    // view's destructor cancels it.
    GRef<GCancellable> cancellable;
    GtkWebView* view;
    std::function<void(GtkWebView&)> step;
};

// Runs the step once from the main loop, never inside the caller, even with a delay of 0. The heap
// copy of the Later belongs to the timeout source and is deleted by its destroy notification,
// whether or not the step ran.
void run_later(guint delay_ms, Later later) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay_ms,
        [](gpointer data) -> gboolean {
            auto* l = static_cast<Later*>(data);
            // The check has to come before the pointer is followed: once cancelled, the view may
            // already be gone.
            if (!g_cancellable_is_cancelled(l->cancellable.get())) l->step(*l->view);
            return G_SOURCE_REMOVE;
        },
        new Later(std::move(later)), [](gpointer data) { delete static_cast<Later*>(data); });
}

// The body of an async function that runs the agent's code as one expression. Errors that the
// code throws are caught and marked, so that anything unmarked is a code that is no expression
// (it did not compile) and nothing of it ran.
std::string expression_body(std::string code) {
    // A trailing semicolon would end up inside the parentheses below and make a plain expression
    // such as "1 + 1;" fail to compile.
    while (!code.empty() && (code.back() == ';' || code.back() == ' ' || code.back() == '\n' ||
                             code.back() == '\t' || code.back() == '\r')) {
        code.pop_back();
    }
    // The line break before the closing parenthesis keeps a trailing "// note" in the code from
    // swallowing it. The await turns a promise into its result. The answer is a pair of tag and
    // text: "({a: 1});" gives ['value', '{"a":1}'], a throw gives ['thrown', message], and
    // undefined, which has no JSON form, gives 'null'.
    return "let v;\ntry { v = await (" + code +
           "\n); } catch (e) { return ['thrown', String(e)]; }\n"
           "let s;\ntry { s = JSON.stringify(v); } catch (e) { return ['thrown', String(e)]; }\n"
           "return ['value', s === undefined ? 'null' : s];";
}

// The engine puts the document and line before a script's compile error ("…/page.html:1: ");
// the agent gets the error itself.
std::string without_position(const std::string& text) {
    // The column is optional, and the lookahead demands an error name after the position, so a
    // message that merely contains ":12: " is kept whole. "page.html:1: SyntaxError: Unexpected
    // token" becomes "SyntaxError: Unexpected token".
    static const std::regex position(R"(^[^\n]*?:[0-9]+(:[0-9]+)?: (?=[A-Za-z]*Error))");
    std::smatch m;
    if (std::regex_search(text, m, position)) return text.substr(static_cast<size_t>(m.length(0)));
    return text;
}

constexpr const char* kPromiseCollected =
    "Das Promise kann sich nicht mehr erfüllen: nichts in der Seite verweist mehr darauf.";

// Null and anything but a string read as empty text. Objects are not converted, as that would run
// their toString, which the page can define.
std::string jsc_text(JSCValue* value) {
    if (!value || !jsc_value_is_string(value)) return "";
    GCharHolder text(jsc_value_to_string(value));
    return text.get() ? text.get() : "";
}

}  // namespace

// What the attempts of one capture share. It is held by shared pointer because it passes between
// snapshot callbacks and timers, and the std::function in Later needs something it can copy. The
// callback runs at most once, and not at all when the view goes first.
struct CaptureTry {
    GRef<GCancellable> cancellable;
    std::function<void(Result<std::vector<uint8_t>>)> done;
    int tries_left = kCaptureTries;
};

void GtkWebView::connect_state_signals() {
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_or_loading), this);
    g_signal_connect(view_, "notify::is-loading", G_CALLBACK(on_uri_or_loading), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view_, "resource-load-started", G_CALLBACK(on_resource_started), this);
}

void GtkWebView::on_resource_started(WebKitWebView* view, WebKitWebResource* resource,
                                     WebKitURIRequest*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (resource != webkit_web_view_get_main_resource(view)) return;
    if (self->main_resource_) g_signal_handlers_disconnect_by_data(self->main_resource_.get(), self);
    self->main_resource_ = GRef<WebKitWebResource>::ref(resource);
    g_signal_connect(resource, "failed", G_CALLBACK(on_main_resource_failed), self);
}

void GtkWebView::on_main_resource_failed(WebKitWebResource* resource, GError* error,
                                         gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // A server redirect from a web page to a local address is dropped by the engine with no
    // policy decision and no redirect event: the page's main resource is cancelled before the
    // load commits. Then a redirect to our own scheme fails the load as "cancelled" at the
    // redirect's target (see on_load_failed), while a redirect to a file ends the web process
    // without any load-failed (see on_process_terminated). Every other cancellation (a load
    // replaced or stopped, a download) fails the load at a web address, or not at all.
    if (resource != self->main_resource_.get() || !self->in_load_ || self->load_committed_ ||
        self->own_load_ || self->error_page_loading_ ||
        !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        return;
    }
    const char* uri = webkit_web_resource_get_uri(resource);
    const std::string asked = !self->started_uri_.empty() ? self->started_uri_ : (uri ? uri : "");
    // Only a load that began on the web can be refused so; our own pages load local addresses.
    if (asked.rfind("http://", 0) == 0 || asked.rfind("https://", 0) == 0) {
        self->refused_uri_ = asked;
    }
}

bool GtkWebView::local_scheme(const char* uri) const {
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    if (!scheme) return false;
    WebKitSecurityManager* security =
        webkit_web_context_get_security_manager(webkit_web_view_get_context(view_));
    return webkit_security_manager_uri_scheme_is_local(security, scheme);
}

void GtkWebView::show_refused_page(const std::string& uri) {
    show_error_page({PageFault::Kind::RefusedRedirect, uri, ""});
}

void GtkWebView::on_uri_or_loading(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // During a load the address moves with it (the request, redirects); only a change while no
    // load runs is one within the document.
    if (self->in_load_ || self->own_load_ || webkit_web_view_is_loading(self->view_)) return;
    const std::string uri = self->current_url().value_or("");
    if (uri.empty() || uri == self->known_uri_ || self->known_uri_.empty()) return;
    // Updated before the callback, so a notification that arrives during it finds the new address
    // and does not report it twice.
    self->known_uri_ = uri;
    if (self->callbacks_.on_same_document) self->callbacks_.on_same_document(uri);
}

gboolean GtkWebView::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const char* message = webkit_script_dialog_get_message(dialog);
    self->dialog_open_ = true;
    self->dialog_leaves_page_ =
        webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
    if (self->callbacks_.on_dialog) self->callbacks_.on_dialog(true, message ? message : "");
    // The engine builds its dialog right after this handler; its texts are made German then.
    run_later(0, Later{self->cancellable_, self, [](GtkWebView& v) { v.watch_dialog_widget(); }});
    return FALSE;  // the engine shows the dialog; the user answers it
}

// Finds the widget the engine made for the open dialog, translates it and waits for its end. It
// does nothing if the dialog has closed before this delayed step, or if a widget is already being
// watched.
void GtkWebView::watch_dialog_widget() {
    if (!dialog_open_ || dialog_widget_) return;
    GtkWidget* found = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(view_),
        [](GtkWidget* child, gpointer out) {
            // The widget is recognised by its type name alone. Should several children match, the
            // last one visited is taken.
            if (std::strstr(G_OBJECT_TYPE_NAME(child), "Dialog")) {
                *static_cast<GtkWidget**>(out) = child;
            }
        },
        &found);
    if (!found) return;
    dialog_widget_ = found;
    relabel_dialog(found);
    // The destruction of the widget is taken as the end of the dialog. The swapped connection
    // passes the view as first argument, which is what the lambda expects.
    g_signal_connect_swapped(
        found, "destroy",
        G_CALLBACK(+[](gpointer self) { static_cast<GtkWebView*>(self)->dialog_closed(); }), this);
}

void GtkWebView::dismiss_dialog() {
    if (!dialog_open_) return;
    watch_dialog_widget();
    if (!dialog_widget_) return;
    // The engine's dialog is answered through its own buttons, as the user would: the engine
    // then tells the page, and closes and destroys the dialog, which reports the close.
    struct Buttons {
        GtkWidget* leave = nullptr;
        GtkWidget* cancel = nullptr;
        GtkWidget* other = nullptr;
    } buttons;
    struct Walk {
        static void visit(GtkWidget* widget, gpointer data) {
            auto* found = static_cast<Buttons*>(data);
            if (GTK_IS_BUTTON(widget)) {
                const char* label = gtk_button_get_label(GTK_BUTTON(widget));
                const std::string text = label ? label : "";
                if (text == "Seite verlassen" || text == "Leave Page") {
                    found->leave = widget;
                } else if (text == "_Abbrechen" || text == "Abbrechen" || text == "_Cancel" ||
                           text == "Cancel") {
                    found->cancel = widget;
                } else if (!found->other) {
                    found->other = widget;
                }
            }
            if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), visit, data);
        }
    };
    gtk_container_forall(GTK_CONTAINER(dialog_widget_), Walk::visit, &buttons);
    GtkWidget* chosen = dialog_leaves_page_ && buttons.leave ? buttons.leave
                        : buttons.cancel                     ? buttons.cancel
                                                             : buttons.other;
    if (chosen) gtk_button_clicked(GTK_BUTTON(chosen));
}

// Reached from the widget's destruction, from end_web_process and from on_process_terminated. More
// than one of them can come for the same dialog, so a second call finds nothing to do and the host
// hears of the closing once.
void GtkWebView::dialog_closed() {
    // Disconnected before the pointer is dropped, so that the widget's later destruction cannot
    // close a newer dialog by mistake.
    if (dialog_widget_) g_signal_handlers_disconnect_by_data(dialog_widget_, this);
    dialog_widget_ = nullptr;
    if (!dialog_open_) return;
    dialog_open_ = false;
    if (callbacks_.on_dialog) callbacks_.on_dialog(false, "");
}

void GtkWebView::end_web_process() {
    // Set before the termination is asked for, because on_process_terminated reads it to tell this
    // end from a crash.
    ending_process_ = true;
    dialog_closed();
    webkit_web_view_terminate_web_process(view_);
}

void GtkWebView::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const bool ours = std::exchange(self->ending_process_, false) &&
                      reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
    self->dialog_closed();
    self->responsive_ = true;
    // The engine ends the web process that a server redirect sent to a local file: the refused
    // load ends with its page, in a new process, and nothing crashed.
    const std::string refused = std::exchange(self->refused_uri_, std::string());
    if (!ours && self->in_load_ && !refused.empty()) {
        self->show_refused_page(refused);
        return;
    }
    self->in_load_ = false;
    if (ours) return;
    if (self->callbacks_.on_web_process) self->callbacks_.on_web_process(WebProcessState::Ended);
    // A view shows what happened as its options say; the browser's own views are built again
    // by the host and show nothing.
    self->show_crash_page();
}

void GtkWebView::on_responsive(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const bool responsive = webkit_web_view_get_is_web_process_responsive(self->view_);
    // Only a change is passed on. The comparison is with the view's own record, which
    // on_process_terminated resets without a report.
    if (responsive == self->responsive_) return;
    self->responsive_ = responsive;
    if (self->callbacks_.on_web_process) {
        self->callbacks_.on_web_process(responsive ? WebProcessState::Responsive
                                                   : WebProcessState::Unresponsive);
    }
}

gboolean GtkWebView::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                     WebKitHitTestResult*, gpointer) {
    relabel_menu(menu);
    // FALSE lets the engine go on and show the menu, now with the labels changed in place.
    return FALSE;
}

void GtkWebView::show_error_page(const PageFault& fault) {
    const std::string& uri = fault.url;
    // A failure before the load began still counts as that load, started and then finished.
    if (!in_load_) {
        if (asked_) {
            asked_ = false;
        } else {
            load_id_ = ++last_id_;
        }
        running_id_ = load_id_;
        in_load_ = true;
        if (callbacks_.on_load) callbacks_.on_load(true, uri, running_id_);
    }
    error_page_loading_ = true;
    // Without a page of the options' an empty one still ends the failed load at its address.
    const std::string html = options_.fault_page ? options_.fault_page(fault) : std::string();
    webkit_web_view_load_alternate_html(view_, html.c_str(), uri.c_str(), nullptr);
}

void GtkWebView::show_crash_page() {
    const std::string uri = !known_uri_.empty() ? known_uri_ : current_url().value_or("");
    const std::string html =
        options_.fault_page ? options_.fault_page({PageFault::Kind::Crashed, uri, ""}) : "";
    if (html.empty()) return;
    own_load_ = true;
    webkit_web_view_load_alternate_html(view_, html.c_str(), uri.empty() ? nullptr : uri.c_str(),
                                        nullptr);
}

void GtkWebView::crash_page_done() {
    own_load_ = false;
    own_page_ = true;
    if (queued_uri_.empty()) return;
    own_page_ = false;
    // Emptied before the load starts, so the address is used once. Of several requests made in the
    // meantime only the last remains, since each overwrites the one before.
    const std::string uri = std::exchange(queued_uri_, std::string());
    webkit_web_view_load_uri(view_, uri.c_str());
}

void ScriptCall::answer(Result<std::string> result) {
    Done done = std::exchange(done_, nullptr);
    // The view went away meanwhile: nobody waits for the answer any more.
    if (!done || g_cancellable_is_cancelled(cancellable_.get())) return;
    done(std::move(result));
}

std::shared_ptr<ScriptCall> GtkWebView::start_script_call(ScriptCall::Done done) {
    std::erase_if(script_calls_, [](const std::weak_ptr<ScriptCall>& weak) {
        auto call = weak.lock();
        return !call || call->answered();
    });
    auto call = std::make_shared<ScriptCall>(cancellable_, document_, std::move(done));
    script_calls_.push_back(call);
    return call;
}

void GtkWebView::document_committed() {
    const uint64_t replaced = document_++;
    // A call sent just before the commit may have reached the new document, whose answer then
    // comes at once; the calls the old document kept are answered after a short grace.
    run_later(kReplacedScriptGraceMs, Later{cancellable_, this, [replaced](GtkWebView& v) {
                  v.end_script_calls_up_to(replaced);
              }});
}

void GtkWebView::end_script_calls_up_to(uint64_t document) {
    // Answering may start new calls: work on a list of its own.
    std::vector<std::shared_ptr<ScriptCall>> ended;
    std::erase_if(script_calls_, [&](const std::weak_ptr<ScriptCall>& weak) {
        auto call = weak.lock();
        if (!call || call->answered()) return true;
        if (call->document() > document) return false;
        ended.push_back(std::move(call));
        return true;
    });
    for (const auto& call : ended) call->answer(make_error(kScriptDocumentReplaced));
}

void GtkWebView::evaluate_user_script(const std::string& code,
                                      std::function<void(Result<std::string>)> done) {
    struct Step {
        std::shared_ptr<ScriptCall> call;
        std::string code;
        std::string compile_error;
    };
    const std::string body = expression_body(code);
    webkit_web_view_call_async_javascript_function(
        view_, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Step> step(static_cast<Step*>(data));
            GErrorHolder error;
            GRef<JSCValue> value =
                GRef<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, error.out()));
            ScriptCall& call = *step->call;
            if (call.answered()) return;
            if (!error && value && jsc_value_is_array(value.get())) {
                GRef<JSCValue> kind =
                    GRef<JSCValue>::adopt(jsc_value_object_get_property_at_index(value.get(), 0));
                GRef<JSCValue> text =
                    GRef<JSCValue>::adopt(jsc_value_object_get_property_at_index(value.get(), 1));
                const std::string k = jsc_text(kind.get());
                if (k == "value") {
                    call.answer(jsc_text(text.get()));
                    return;
                }
                if (k == "thrown") {
                    call.answer(make_error(jsc_text(text.get())));
                    return;
                }
            }
            if (!error) {
                // The page replaced what the wrapper relies on; its answer is not trusted.
                call.answer(make_error("Das Ergebnis hat keine JSON-Form"));
                return;
            }
            if (g_cancellable_is_cancelled(call.cancellable())) return;
            // The engine also fails the call when its document goes while a Promise is pending:
            // the code has run then, and must not run again in the next document.
            const GtkWebView* view = GtkWebView::from(WEBKIT_WEB_VIEW(source));
            if (!view || view->document_ != call.document()) {
                call.answer(make_error(kScriptDocumentReplaced));
                return;
            }
            // A pending Promise that nothing refers to any more is collected by the engine,
            // which then ends the call with a text of its own.
            if (error.get()->message && std::strstr(error.get()->message, "no longer reachable")) {
                call.answer(make_error(kPromiseCollected));
                return;
            }
            step->compile_error = without_position(script_error_text(error.get()));
            if (step->compile_error.rfind("SyntaxError", 0) != 0) {
                call.answer(make_error(step->compile_error));
                return;
            }
            // The code is no single expression: it runs once as a script, whose last value is
            // the answer (a value without JSON form is then the engine's error).
            Step* again = step.release();
            const std::string& code = again->code;
            webkit_web_view_evaluate_javascript(
                WEBKIT_WEB_VIEW(source), code.data(), static_cast<gssize>(code.size()), nullptr,
                nullptr, again->call->cancellable(),
                [](GObject* src, GAsyncResult* res, gpointer d) {
                    std::unique_ptr<Step> again(static_cast<Step*>(d));
                    GErrorHolder err;
                    GRef<JSCValue> v =
                        GRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(
                            WEBKIT_WEB_VIEW(src), res, err.out()));
                    ScriptCall& call = *again->call;
                    if (call.answered()) return;
                    if (err) {
                        // A script that does not compile says nothing here; the first attempt
                        // named its fault.
                        std::string text = without_position(script_error_text(err.get()));
                        if (text.empty()) text = again->compile_error;
                        call.answer(make_error(text));
                        return;
                    }
                    GCharHolder json(v ? jsc_value_to_json(v.get(), 0) : nullptr);
                    call.answer(std::string(json.get() ? json.get() : "null"));
                },
                again);
        },
        new Step{start_script_call(std::move(done)), code, ""});
}

void GtkWebView::capture_png(std::function<void(Result<std::vector<uint8_t>>)> done) {
    auto attempt = std::make_shared<CaptureTry>();
    attempt->cancellable = cancellable_;
    attempt->done = std::move(done);
    snapshot_attempt(std::move(attempt));
}

void GtkWebView::snapshot_attempt(std::shared_ptr<CaptureTry> attempt) {
    auto* held = new std::pair<GtkWebView*, std::shared_ptr<CaptureTry>>(this, std::move(attempt));
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        held->second->cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::pair<GtkWebView*, std::shared_ptr<CaptureTry>>> h(
                static_cast<std::pair<GtkWebView*, std::shared_ptr<CaptureTry>>*>(data));
            std::shared_ptr<CaptureTry> attempt = h->second;
            GErrorHolder error;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out());
            if (g_cancellable_is_cancelled(attempt->cancellable.get())) {
                if (surface) cairo_surface_destroy(surface);
                return;
            }
            GtkWebView* self = h->first;
            // A view shown a moment ago still draws at the engine's default size; the picture
            // counts once it has the view's own size.
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->view_));
            const bool sized = surface &&
                               cairo_image_surface_get_width(surface) == self->bounds_.w * scale &&
                               cairo_image_surface_get_height(surface) == self->bounds_.h * scale;
            if (surface && !sized && --attempt->tries_left > 0) {
                cairo_surface_destroy(surface);
                run_later(kCaptureRetryMs,
                          Later{attempt->cancellable, self,
                                [attempt](GtkWebView& v) { v.snapshot_attempt(attempt); }});
                return;
            }
            if (!surface) {
                attempt->done(make_error(error_text(error.get())));
                return;
            }
            Result<std::vector<uint8_t>> png = surface_png(surface);
            cairo_surface_destroy(surface);
            attempt->done(std::move(png));
        },
        held);
}

}  // namespace tirvo::platform::gtk
