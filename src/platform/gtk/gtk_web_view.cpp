// GtkWebView: one WebKitWebView as the seam's WebView: loading, navigation, scripts, the keys the
// browser takes, zoom, downloads and the callbacks it posts. The states it shows
// (dialogs, fault pages, context menus, capture) are in gtk_view_states.cpp.

#include "platform/gtk/gtk_backend.h"

#include "platform/gtk/extension_host/extension_host.h"

#include <algorithm>
#include <cmath>
#include <regex>

namespace tirvo::platform::gtk {

namespace {

constexpr const char* kViewKey = "tirvo-view";
constexpr const char* kBoundsKey = "tirvo-bounds";
constexpr const char* kInitWorld = "tirvo-init";
constexpr const char* kInitHandler = "tirvoInit";
// The agent tools' own scripts run here, apart from the page's scripts and from the init script.
constexpr const char* kToolWorld = "tirvo-tools";
// How long WebKit keeps using a view after it left fullscreen.
constexpr gint64 kFullscreenSettleUs = 2 * G_USEC_PER_SEC;
// A view whose process has not committed its first document by then is shown all the same.
constexpr guint kRevealBoundMs = 3000;
// How long a closed view waits, at most, for the decision or the end of its back or forward
// navigation (see ~GtkWebView).
constexpr gint64 kHistoryLoadWaitUs = 3 * G_USEC_PER_SEC;
// How long it then waits for the end of that navigation once stopped.
constexpr gint64 kStoppedLoadWaitUs = G_USEC_PER_SEC;
// How long it stays after its navigation was refused: with 300 ms about one closed tab in thirty
// still left its thread behind while the machine was busy (measured).
constexpr gint64 kAfterRefusalUs = G_USEC_PER_SEC;

// Every page reaches the host through window.ipc.postMessage; the text goes over the main-world
// message handler "ipc".
constexpr const char* kIpcScript =
    "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: s => "
    "window.webkit.messageHandlers.ipc.postMessage(String(s)) }) });";
// The same function inside the init script's own world, over a handler the page cannot see.
constexpr const char* kInitIpcScript =
    "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: s => "
    "window.webkit.messageHandlers.tirvoInit.postMessage(String(s)) }) });";

// The text of a posted string of at most max_bytes bytes of UTF-8; none for anything else. The
// length in UTF-16 units is looked at first, so that a huge string is never copied: each unit
// takes at least one byte in UTF-8. Other values are not turned into text at all, since
// converting an object runs its toString and walks whatever it holds.
std::optional<std::string> bounded_string(WebKitJavascriptResult* result, size_t max_bytes) {
    return bounded_js_string(webkit_javascript_result_get_js_value(result), max_bytes);
}

void add_script(WebKitUserContentManager* manager, const char* source, const char* world) {
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}  // namespace

std::optional<std::string> bounded_js_string(JSCValue* value, size_t max_bytes) {
    if (!value || !jsc_value_is_string(value)) return std::nullopt;
    GRef<JSCValue> length = GRef<JSCValue>::adopt(jsc_value_object_get_property(value, "length"));
    if (!length || !jsc_value_is_number(length.get())) return std::nullopt;
    const double units = jsc_value_to_double(length.get());
    if (!(units >= 0) || units > static_cast<double>(max_bytes)) return std::nullopt;
    GCharHolder text(jsc_value_to_string(value));
    if (!text.get()) return std::nullopt;
    std::string out(text.get());
    if (out.size() > max_bytes) return std::nullopt;
    return out;
}

// The message of a script that failed, without the "source:line:column: " position WebKit puts
// before a thrown exception (our scripts have no source name, so it reads "undefined:1:16: ").
std::string script_error_text(const GError* error) {
    const std::string message = error && error->message ? error->message : "";
    static const std::regex position(R"(^[^\n]*?:[0-9]+:[0-9]+: )");
    std::smatch m;
    if (error && error->code == WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED &&
        std::regex_search(message, m, position)) {
        return message.substr(static_cast<size_t>(m.length(0)));
    }
    return message;
}

namespace {

// A closed view that WebKit still needs for a moment: out of the window's layout, out of sight
// and muted, but still mapped, and destroyed once that moment has passed.
struct RetiredView {
    WebKitWebView* view = nullptr;  // the reference the GtkWebView held
    gint64 not_before = 0;          // monotonic time before which WebKit may still use it
    gint64 deadline = 0;            // the latest time it is destroyed
    bool history_pending = false;   // its back or forward navigation has not finished yet
    bool history_decided = false;   // that navigation has had its policy decision
    bool stopped = false;           // it did not finish by the deadline and was stopped
    guint timer = 0;
};

void destroy_retired(RetiredView* retired) {
    g_signal_handlers_disconnect_by_data(retired->view, retired);
    if (retired->timer) g_source_remove(retired->timer);
    gtk_widget_destroy(GTK_WIDGET(retired->view));
    g_object_unref(retired->view);
    delete retired;
}

// Sets the timer that destroys the retired view: once the fullscreen time has passed and the
// history navigation has finished, or at the deadline.
void schedule_retired(RetiredView* retired) {
    if (retired->timer) g_source_remove(retired->timer);
    const gint64 now = g_get_monotonic_time();
    const gint64 at = retired->history_pending ? retired->deadline
                                               : std::min(retired->not_before, retired->deadline);
    const guint delay_ms = at > now ? static_cast<guint>((at - now) / 1000) + 1 : 0;
    retired->timer = g_timeout_add(
        delay_ms,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<RetiredView*>(data);
            r->timer = 0;
            if (r->history_pending && !r->stopped) {
                // A load that does not finish is stopped; its stop ends it with a finish.
                r->stopped = true;
                r->deadline = g_get_monotonic_time() + kStoppedLoadWaitUs;
                webkit_web_view_stop_loading(r->view);
                if (r->history_pending) schedule_retired(r);
                return G_SOURCE_REMOVE;
            }
            destroy_retired(r);
            return G_SOURCE_REMOVE;
        },
        retired);
}

// The history navigation that was pending when the view closed goes nowhere, and the page may
// start nothing else. The view goes a moment after the refusal, once the engine has passed it
// on: destroyed at once, it leaves the same thread behind.
gboolean on_retired_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer data) {
    auto* retired = static_cast<RetiredView*>(data);
    webkit_policy_decision_ignore(decision);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && retired->history_pending &&
        !retired->history_decided) {
        retired->history_decided = true;
        retired->history_pending = false;
        retired->not_before =
            std::max(retired->not_before, g_get_monotonic_time() + kAfterRefusalUs);
        schedule_retired(retired);
    }
    return TRUE;
}

// A navigation decided before the view closed ends; its response was refused, so the same
// moment passes before the view goes.
void on_retired_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* retired = static_cast<RetiredView*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !retired->history_pending) return;
    retired->history_pending = false;
    retired->not_before = std::max(retired->not_before, g_get_monotonic_time() + kAfterRefusalUs);
    schedule_retired(retired);
}

}  // namespace

GtkWebView* GtkWebView::from(WebKitWebView* view) {
    if (!view) return nullptr;
    return static_cast<GtkWebView*>(g_object_get_data(G_OBJECT(view), kViewKey));
}

GtkWebView::GtkWebView(GtkWebContext& context, GtkMainWindow& window, const WebViewOptions& options,
                       WebViewCallbacks callbacks)
    : window_(window),
      extension_host_(&context.extension_host()),
      options_(options),
      callbacks_(std::move(callbacks)),
      cancellable_(GRef<GCancellable>::adopt(g_cancellable_new())),
      bounds_(options.bounds) {
    content_manager_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    WebKitUserContentManager* ucm = content_manager_.get();
    if (callbacks_.on_message) {
        g_signal_connect(ucm, "script-message-received::ipc", G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler(ucm, "ipc");
        add_script(ucm, kIpcScript, nullptr);
    }
    if (!options_.init_script.empty()) {
        g_signal_connect(ucm, "script-message-received::tirvoInit", G_CALLBACK(on_init_message),
                         this);
        webkit_user_content_manager_register_script_message_handler_in_world(ucm, kInitHandler,
                                                                             kInitWorld);
        add_script(ucm, kInitIpcScript, kInitWorld);
        add_script(ucm, options_.init_script.c_str(), kInitWorld);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options_.developer_tools);
    if (options_.user_agent) webkit_settings_set_user_agent(settings, options_.user_agent->c_str());
    if (!options_.accelerated_compositing) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Media plays without a click, on every view of the program.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    GObject* object;
    if (options_.related_to) {
        auto* related = static_cast<GtkWebView*>(options_.related_to);
        // A related view lives in the context of the view it is related to; WebKit refuses a
        // context given beside it.
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                       "settings", settings, "website-policies", policies,
                                       "related-view", related->view(), nullptr));
    } else {
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.context(),
                                       "user-content-manager", ucm, "settings", settings,
                                       "website-policies", policies, nullptr));
    }
    g_object_unref(settings);
    g_object_unref(policies);
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(object));
    g_object_set_data(object, kViewKey, this);
    g_object_set_data(object, kBoundsKey, &bounds_);
    // The extensions of the context reach every view of it, the tab views and the popups.
    extension_host_->view_created(view_, ucm);

    if (options_.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    } else if (options_.background) {
        // Set before the first load, so that not one frame shows the engine's white.
        const Color& c = *options_.background;
        const GdkRGBA colour{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view_, &colour);
    }

    GtkWidget* widget = GTK_WIDGET(view_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), this);
    g_signal_connect(view_, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), this);
    g_signal_connect(view_, "notify::is-focus", G_CALLBACK(on_focus), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "leave-notify-event", G_CALLBACK(on_pointer_left), this);
    g_signal_connect(view_, "enter-notify-event", G_CALLBACK(on_pointer_moved), this);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_pointer_moved), this);
    g_signal_connect(window_.window(), "notify::is-active", G_CALLBACK(on_window_active), this);
    connect_state_signals();
    // A view shown again repaints once it is on the screen: a redraw queued while it was still
    // unmapped is lost, and the pixels under it are stale. A view placed anew is repainted by the
    // window's delayed redraw after the layout change; repainting every view from each of its
    // size allocations as well made WebKit 2.50 crash now and then while a view was leaving
    // fullscreen (seen in about one run of twelve of the fullscreen cases).
    g_signal_connect(view_, "map", G_CALLBACK(on_placed), this);
    g_signal_connect(view_, "draw", G_CALLBACK(on_draw), this);
    if (options_.zoom_keys || options_.browser_keys) {
        // Connected before the engine's own handlers run, so the page never sees these keys.
        g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key_press), this);
    }
    if (options_.zoom_keys) g_signal_connect(view_, "scroll-event", G_CALLBACK(on_scroll), this);

    if (options_.framed) {
        frame_ = GTK_WIDGET(g_object_ref_sink(gtk_drawing_area_new()));
        g_object_set_data(G_OBJECT(frame_), kBoundsKey, &frame_bounds_);
        g_signal_connect(frame_, "draw", G_CALLBACK(on_frame_draw), this);
        // Added first, so that it lies below the view.
        window_.add_view(frame_, options_.layer);
        if (GtkWidget* overlay = gtk_widget_get_parent(frame_); GTK_IS_OVERLAY(overlay)) {
            gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), frame_, TRUE);
        }
    }
    window_.add_view(widget, options_.layer);
    want_visible_ = options_.visible;
    // A view made hidden for a page of ours is shown by the host before that page is there (the
    // start's first tab): it waits for the page all the same.
    awaiting_document_ =
        !options_.url.empty() && (options_.visible || is_internal_scheme_url(options_.url));
    if (awaiting_document_) {
        reveal_source_ = g_timeout_add(kRevealBoundMs, &GtkWebView::on_reveal_timeout, this);
    } else if (options_.visible) {
        gtk_widget_show(widget);
    }
    place_frame();
    window_.relayout(widget);
    if (!options_.url.empty()) load_url(options_.url);
}

GtkWebView::~GtkWebView() {
    if (frame_) {
        g_signal_handlers_disconnect_by_data(frame_, this);
        g_object_set_data(G_OBJECT(frame_), kBoundsKey, nullptr);
        window_.remove_view(frame_);
        gtk_widget_destroy(frame_);
        g_object_unref(frame_);
        frame_ = nullptr;
    }
    if (hover_source_) g_source_remove(hover_source_);
    if (reveal_source_) g_source_remove(reveal_source_);
    g_cancellable_cancel(cancellable_.get());
    extension_host_->view_destroyed(view_);
    if (dialog_widget_) g_signal_handlers_disconnect_by_data(dialog_widget_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_.window(), this);
    g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
    if (main_resource_) g_signal_handlers_disconnect_by_data(main_resource_.get(), this);
    g_object_set_data(G_OBJECT(view_), kViewKey, nullptr);
    g_object_set_data(G_OBJECT(view_), kBoundsKey, nullptr);
    // WebKit finishes leaving fullscreen on a timer that still uses the view; a view destroyed
    // in that time, or hidden or taken out of the window, crashes the engine (measured on 2.50).
    // Such a view is moved out of sight now and destroyed once WebKit is done with it.
    const gint64 since_leave = g_get_monotonic_time() - left_fullscreen_at_;
    const bool settling = left_fullscreen_at_ != 0 && since_leave < kFullscreenSettleUs;
    // And a view destroyed while a go_back or go_forward is under way leaves a receive thread
    // and an eventfd behind in this process for good (measured on 2.50: about one in ten tabs
    // closed so; more when it is destroyed right after refusing the navigation). It too is kept
    // out of sight, muted, and destroyed a moment after the navigation's policy decision has
    // refused it, or after the end of a navigation already decided, within a bound.
    if (history_pending_) {
        const gint64 now = g_get_monotonic_time();
        auto* retired = new RetiredView;
        retired->view = view_;
        retired->not_before = settling ? left_fullscreen_at_ + kFullscreenSettleUs : now;
        retired->deadline = std::max(retired->not_before, now + kHistoryLoadWaitUs);
        retired->history_pending = true;
        retired->history_decided = history_decided_;
        static IntRect offscreen{-30000, -30000, 1, 1};
        g_object_set_data(G_OBJECT(view_), kBoundsKey, &offscreen);
        window_.forget_view(GTK_WIDGET(view_));
        window_.relayout(GTK_WIDGET(view_));
        webkit_web_view_set_is_muted(view_, TRUE);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_retired_policy), retired);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_retired_load), retired);
        schedule_retired(retired);
        return;
    }
    if (settling) {
        // Hiding or unparenting it now crashes too: it stays mapped, but out of sight.
        static IntRect offscreen{-30000, -30000, 1, 1};
        g_object_set_data(G_OBJECT(view_), kBoundsKey, &offscreen);
        window_.forget_view(GTK_WIDGET(view_));
        window_.relayout(GTK_WIDGET(view_));
        const guint delay_ms = static_cast<guint>((kFullscreenSettleUs - since_leave) / 1000) + 1;
        g_timeout_add(
            delay_ms,
            [](gpointer view) -> gboolean {
                gtk_widget_destroy(GTK_WIDGET(view));
                g_object_unref(view);
                return G_SOURCE_REMOVE;
            },
            view_);
        return;
    }
    window_.remove_view(GTK_WIDGET(view_));
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
}

bool GtkWebView::allowed(const char* uri) const {
    if (options_.allowed_url_prefixes.empty()) return true;
    const std::string_view u = uri ? uri : "";
    return std::any_of(options_.allowed_url_prefixes.begin(), options_.allowed_url_prefixes.end(),
                       [&](const std::string& p) { return u.substr(0, p.size()) == p; });
}

void GtkWebView::load_url(const std::string& url) {
    if (!allowed(url.c_str())) return;
    ask_load();
    own_page_ = false;
    started_uri_ = url;
    // A load asked for while the crash page still loads would race it into the new web
    // process; it starts once that page is there.
    if (own_load_) {
        queued_uri_ = url;
        return;
    }
    webkit_web_view_load_uri(view_, url.c_str());
}

void GtkWebView::reload() {
    ask_load();
    started_uri_ = current_url().value_or("");
    // The crash page stands in for the page that was there: a reload loads that page again.
    if (own_page_ || own_load_) {
        own_page_ = false;
        const std::string uri = known_uri_;
        if (!uri.empty()) {
            if (own_load_) {
                queued_uri_ = uri;
            } else {
                webkit_web_view_load_uri(view_, uri.c_str());
            }
            return;
        }
    }
    webkit_web_view_reload(view_);
}

void GtkWebView::reload_bypass_cache() {
    ask_load();
    started_uri_ = current_url().value_or("");
    webkit_web_view_reload_bypass_cache(view_);
}

void GtkWebView::go_back() {
    if (!webkit_web_view_can_go_back(view_)) return;
    history_pending_ = true;
    history_decided_ = false;
    webkit_web_view_go_back(view_);
}

void GtkWebView::go_forward() {
    if (!webkit_web_view_can_go_forward(view_)) return;
    history_pending_ = true;
    history_decided_ = false;
    webkit_web_view_go_forward(view_);
}

void GtkWebView::stop_loading() {
    webkit_web_view_stop_loading(view_);
}

bool GtkWebView::is_loading() const {
    return webkit_web_view_is_loading(view_);
}

std::optional<std::string> GtkWebView::current_url() const {
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !*uri) return std::nullopt;
    return std::string(uri);
}

std::string GtkWebView::title() const {
    const char* title = webkit_web_view_get_title(view_);
    return title ? title : "";
}

void GtkWebView::set_bounds(const IntRect& bounds) {
    bounds_ = bounds;
    window_.relayout(GTK_WIDGET(view_));
    place_frame();
}

void GtkWebView::reveal() {
    if (!awaiting_document_) return;
    awaiting_document_ = false;
    if (reveal_source_) g_source_remove(std::exchange(reveal_source_, 0));
    if (want_visible_) set_visible(true);
}

gboolean GtkWebView::on_reveal_timeout(gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->reveal_source_ = 0;
    self->reveal();
    return G_SOURCE_REMOVE;
}

void GtkWebView::set_visible(bool visible) {
    want_visible_ = visible;
    if (awaiting_document_) return;  // shown, if still wanted, once its document can be drawn
    GtkWidget* widget = GTK_WIDGET(view_);
    // The layout hides every tab but the shown one each time; only a change counts.
    if (visible == static_cast<bool>(gtk_widget_get_visible(widget))) {
        window_.relayout(widget);
        return;
    }
    if (visible) {
        gtk_widget_show(widget);
    } else {
        gtk_widget_hide(widget);
    }
    keep_back_forward_cache(visible);
    window_.relayout(widget);
    place_frame();
}

namespace {
// Room for the frame's shadow on each side of the view, and how far down the shadow falls.
constexpr int kFrameShadow = 14;
constexpr int kFrameDrop = 4;
}  // namespace

void GtkWebView::place_frame() {
    if (!frame_) return;
    frame_bounds_ = {bounds_.x - kFrameShadow, bounds_.y - kFrameShadow,
                     bounds_.w + 2 * kFrameShadow, bounds_.h + 2 * kFrameShadow};
    gtk_widget_set_visible(frame_, gtk_widget_get_visible(GTK_WIDGET(view_)));
    window_.relayout(frame_);
}

gboolean GtkWebView::on_frame_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
    const double w = gtk_widget_get_allocated_width(widget);
    const double h = gtk_widget_get_allocated_height(widget);
    const double s = kFrameShadow;
    // The shadow: layers that grow outwards and fade, a little lower than the view, as the
    // chrome's own menus and dialogs cast theirs.
    for (int i = kFrameShadow; i >= 1; --i) {
        const double fade = 1.0 - static_cast<double>(i) / kFrameShadow;
        cairo_set_source_rgba(cr, 0, 0, 0, 0.05 * fade * fade + 0.004);
        cairo_rectangle(cr, s - i, s - i + kFrameDrop, w - 2 * s + 2 * i,
                        h - 2 * s + 2 * i - kFrameDrop);
        cairo_fill(cr);
    }
    // The edge: the chrome's strong line colour, one pixel around the view.
    cairo_set_source_rgba(cr, 1, 1, 1, 0.16);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, s - 0.5, s - 0.5, w - 2 * s + 1, h - 2 * s + 1);
    cairo_stroke(cr);
    return FALSE;
}

// A tab keeps the pages it can go back or forward to ready in memory, a page of another site in
// a suspended web process of its own; over many hidden tabs that adds up to more than the shown
// pages. While the view is hidden its cache stays off, so that the engine drops what it holds and
// keeps nothing new; going back in it later loads the page anew. A view without history (the
// chrome's own views, shown and hidden often) has nothing cached and is left alone.
void GtkWebView::keep_back_forward_cache(bool keep) {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    if (static_cast<bool>(webkit_settings_get_enable_page_cache(settings)) == keep) return;
    if (!keep &&
        webkit_back_forward_list_get_length(webkit_web_view_get_back_forward_list(view_)) < 2)
        return;
    webkit_settings_set_enable_page_cache(settings, keep);
}

// GTK draws a child of the overlay only where it meets the window: a view placed outside is
// mapped but never drawn, so that the engine's side of its compositor in this process (its first
// frame's buffers and their drawing into the window) is only set up on the first draw that the
// user waits for. An unseen view lies inside the window and is drawn as any other, at opacity 0,
// and the pointer passes through it: the overlay's own window for the child lets the pointer
// through, and the view's window takes no input, for the events that would reach it as that
// window's child.
void GtkWebView::set_unseen(bool unseen) {
    if (unseen == unseen_) return;
    unseen_ = unseen;
    apply_unseen();
    gtk_widget_queue_draw(GTK_WIDGET(view_));
}

void GtkWebView::apply_unseen() {
    GtkWidget* widget = GTK_WIDGET(view_);
    gtk_widget_set_opacity(widget, unseen_ ? 0.0 : 1.0);
    if (frame_) gtk_widget_set_opacity(frame_, unseen_ ? 0.0 : 1.0);
    if (GtkWidget* overlay = gtk_widget_get_parent(widget); GTK_IS_OVERLAY(overlay)) {
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), widget, unseen_);
    }
    // Kept by GTK and given to the view's window each time it is realized.
    if (gtk_widget_get_has_window(widget)) {
        cairo_region_t* none = unseen_ ? cairo_region_create() : nullptr;
        gtk_widget_input_shape_combine_region(widget, none);
        if (none) cairo_region_destroy(none);
    }
}

gboolean GtkWebView::on_draw(GtkWidget*, cairo_t*, gpointer data) {
    ++static_cast<GtkWebView*>(data)->draws_;
    return FALSE;
}

bool GtkWebView::is_visible() const {
    if (awaiting_document_) return want_visible_;
    return gtk_widget_get_visible(GTK_WIDGET(view_));
}

void GtkWebView::focus() {
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

bool GtkWebView::has_focus() const {
    return gtk_widget_is_focus(GTK_WIDGET(view_));
}

void GtkWebView::set_zoom(double factor) {
    if (!std::isfinite(factor) || factor <= 0) return;
    webkit_web_view_set_zoom_level(view_, factor);
}

double GtkWebView::zoom() const {
    return webkit_web_view_get_zoom_level(view_);
}

void GtkWebView::show_developer_tools() {
    if (!options_.developer_tools) return;
    webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
}

void GtkWebView::run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, cancellable_.get(), nullptr, nullptr);
    // The engine finds the element under the pointer, and with it the tooltip, only when the
    // pointer moves. A script that replaces what lies under a resting pointer (a closed tab, a
    // redrawn strip) would leave the old element's tooltip standing: look again shortly after.
    if (!hover_source_) hover_source_ = g_timeout_add(80, &GtkWebView::on_hover_refresh, this);
}

void GtkWebView::hide_tooltip() {
    GtkWidget* widget = GTK_WIDGET(view_);
    if (!gtk_widget_get_has_tooltip(widget)) return;
    // The engine sets its tooltip again only when the text changes, so the view keeps the text
    // and only stops offering it until the pointer moves over the view again.
    tooltip_hidden_ = true;
    gtk_widget_set_has_tooltip(widget, FALSE);
    gtk_widget_trigger_tooltip_query(widget);
}

gboolean GtkWebView::on_pointer_left(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    // A crossing into a child window of the view (none here) is no leaving.
    if (event->detail != GDK_NOTIFY_INFERIOR) static_cast<GtkWebView*>(data)->hide_tooltip();
    return FALSE;
}

gboolean GtkWebView::on_pointer_moved(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (self->tooltip_hidden_ && gtk_window_is_active(self->window_.window())) {
        self->tooltip_hidden_ = false;
        gtk_widget_set_has_tooltip(widget, TRUE);
    }
    return FALSE;
}

void GtkWebView::on_window_active(GObject* window, GParamSpec*, gpointer data) {
    if (!gtk_window_is_active(GTK_WINDOW(window))) static_cast<GtkWebView*>(data)->hide_tooltip();
}

gboolean GtkWebView::on_hover_refresh(gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->hover_source_ = 0;
    GtkWidget* widget = GTK_WIDGET(self->view_);
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window || !gtk_widget_get_mapped(widget)) return G_SOURCE_REMOVE;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return G_SOURCE_REMOVE;
    // Only where the pointer rests on this very view (not on a view above it), and with no
    // button held, so that a drag is never disturbed.
    if (gdk_device_get_window_at_position(pointer, nullptr, nullptr) != window)
        return G_SOURCE_REMOVE;
    gdouble x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position_double(window, pointer, &x, &y, &mask);
    constexpr int kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK |
                             GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
    if (mask & kButtons) return G_SOURCE_REMOVE;
    int root_x = 0, root_y = 0;
    gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
    // The pointer "moves" to where it is: the engine looks at the element there again.
    GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
    motion->motion.window = GDK_WINDOW(g_object_ref(window));
    motion->motion.send_event = TRUE;
    motion->motion.time = GDK_CURRENT_TIME;
    motion->motion.x = x;
    motion->motion.y = y;
    motion->motion.x_root = root_x;
    motion->motion.y_root = root_y;
    motion->motion.state = mask;
    gdk_event_set_device(motion, pointer);
    gtk_widget_event(widget, motion);
    gdk_event_free(motion);
    return G_SOURCE_REMOVE;
}

void GtkWebView::evaluate_script(const std::string& script,
                                 std::function<void(Result<std::string>)> done) {
    evaluate_in_world(script, nullptr, std::move(done));
}

void GtkWebView::evaluate_isolated_script(const std::string& script,
                                          std::function<void(Result<std::string>)> done) {
    evaluate_in_world(script, kToolWorld, std::move(done));
}

void GtkWebView::evaluate_in_world(const std::string& script, const char* world,
                                   std::function<void(Result<std::string>)> done) {
    auto* call = new std::shared_ptr<ScriptCall>(start_script_call(std::move(done)));
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), world, nullptr,
        cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<ScriptCall>> call(
                static_cast<std::shared_ptr<ScriptCall>*>(data));
            GErrorHolder error;
            GRef<JSCValue> value = GRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(
                WEBKIT_WEB_VIEW(source), result, error.out()));
            if ((*call)->answered()) return;
            if (error) {
                (*call)->answer(make_error(script_error_text(error.get())));
                return;
            }
            GCharHolder json(value ? jsc_value_to_json(value.get(), 0) : nullptr);
            // undefined has no JSON form; it reads as null.
            (*call)->answer(std::string(json.get() ? json.get() : "null"));
        },
        call);
}

void GtkWebView::after_page_tasks(std::function<void()> done) {
    // A timer of no delay runs after the tasks queued before it; the engine's own ones (a form
    // submission, a scheduled location change) even come first whatever their order, and each
    // asks for its navigation's policy before this call's answer is sent.
    static constexpr char kBody[] = "return new Promise(done => setTimeout(done, 0));";
    auto* call = new std::function<void()>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, kBody, -1, nullptr, kToolWorld, nullptr, cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
            GErrorHolder error;
            GRef<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, error.out()));
            // Cancelled: the view has gone.
            if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            (*done)();
        },
        call);
}

void GtkWebView::download_started(WebKitDownload* download) {
    // A view that shows no downloads saves none: they would run without any sign. One that
    // cannot name them saves none either: the engine's own choice of file could replace one.
    if (!callbacks_.on_download || !callbacks_.choose_download_path) {
        GtkDownload::refuse(download);
        return;
    }
    DownloadOrigin origin;
    origin.load_id = load_id_;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri) {
        auto it = std::find(gesture_uris_.rbegin(), gesture_uris_.rend(), uri);
        if (it != gesture_uris_.rend()) {
            origin.user_gesture = true;
            gesture_uris_.erase(std::next(it).base());
        }
    }
    // The handler and the chooser are copied: the download goes on when its tab closes.
    GtkDownload::start(download, callbacks_.on_download, callbacks_.choose_download_path, origin);
}

void GtkWebView::step_zoom(int direction) {
    if (options_.zoom_step) set_zoom(options_.zoom_step(zoom(), direction));
}

// ---- signal handlers

std::optional<std::string> GtkWebView::accepted_message(WebKitJavascriptResult* result,
                                                        bool init) const {
    // The signal carries no sender: the view is the sender, and the document it shows is the
    // one of the last committed load. The view's URI would already name the next page while
    // the old document still runs and posts.
    if (!init) {
        const auto& prefixes = options_.message_url_prefixes;
        const bool own = prefixes.empty() ||
                         std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
                             return committed_url_.compare(0, p.size(), p) == 0;
                         });
        if (!own) return std::nullopt;
    }
    return bounded_string(result, init ? kMaxInitMessageBytes : kMaxPageMessageBytes);
}

void GtkWebView::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (!self->callbacks_.on_message) return;
    if (auto text = self->accepted_message(result, false)) {
        // A page speaks once its scripts run, and they run only after its style sheets came.
        self->reveal();
        self->callbacks_.on_message(std::move(*text), self->committed_url_);
    }
}

void GtkWebView::on_init_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (!self->callbacks_.on_init_message) return;
    if (auto text = self->accepted_message(result, true))
        self->callbacks_.on_init_message(std::move(*text), self->committed_url_);
}

gboolean GtkWebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            self->history_decided_ = true;
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!self->allowed(uri)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            ++self->navigations_started_;
            if (uri && webkit_navigation_action_is_user_gesture(action)) {
                constexpr size_t kKeptGestures = 8;
                auto& kept = self->gesture_uris_;
                if (kept.size() == kKeptGestures) kept.erase(kept.begin());
                kept.emplace_back(uri);
            }
            return FALSE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            webkit_policy_decision_ignore(decision);
            if (self->callbacks_.on_new_window) self->callbacks_.on_new_window(uri ? uri : "");
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // The engine shows what it can and otherwise drops the response; a browser saves
            // it instead, as it does an attachment.
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            WebKitURIResponse* response =
                webkit_response_policy_decision_get_response(response_decision);
            bool attachment = false;
            if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
                char* disposition = nullptr;
                if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
                    attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
                    g_free(disposition);
                }
            }
            if (attachment ||
                !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

GtkWidget* GtkWebView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (self->callbacks_.on_new_window) self->callbacks_.on_new_window(uri ? uri : "");
    return nullptr;  // no window: the host opens the page where it wants
}

void GtkWebView::on_title(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (self->callbacks_.on_title_changed) self->callbacks_.on_title_changed(self->title());
}

void GtkWebView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // A committed or finished load means a running process that answers a draw at once; a
    // load's start does not (the engine reports it before the process has a document). A page
    // of the internal scheme still waits for its style sheets and scripts from this loop after
    // its commit (see awaiting_document_).
    if (event == WEBKIT_LOAD_FINISHED ||
        (event == WEBKIT_LOAD_COMMITTED &&
         !is_internal_scheme_url(self->current_url().value_or("")))) {
        self->reveal();
    }
    if (event == WEBKIT_LOAD_STARTED) {
        // The crash page and the error page are the backend's own: the first is no load of the
        // page's, the second goes on with the load that failed.
        if (self->own_load_ || self->error_page_loading_) return;
        self->own_page_ = false;
        // The load begins: the one asked for last, or one the page started itself. The view's
        // URI of a page's own navigation still names the previous page here.
        if (self->asked_) {
            self->asked_ = false;
        } else {
            self->load_id_ = ++self->last_id_;
            self->started_uri_.clear();
        }
        self->running_id_ = self->load_id_;
        self->in_load_ = true;
        self->load_committed_ = false;
        self->refused_uri_.clear();
        if (self->callbacks_.on_load) {
            self->callbacks_.on_load(
                true,
                !self->started_uri_.empty() ? self->started_uri_ : self->current_url().value_or(""),
                self->running_id_);
        }
        return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
        self->load_committed_ = true;
        self->refused_uri_.clear();
        self->known_uri_ = self->current_url().value_or("");
        // From here on the view shows the new document; messages are its own.
        self->committed_url_ = self->known_uri_;
        self->document_committed();
        self->extension_host_->view_committed(self->view_);
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->history_pending_ = false;
    const AfterFailure after = std::exchange(self->after_failure_, AfterFailure::None);
    // After a failure the engine finishes at the previous URL; the error page that the backend
    // loads at the failing one then ends the load with its own FINISHED.
    if (after == AfterFailure::Swallow) return;
    if (self->own_load_) {
        self->crash_page_done();
        return;
    }
    // The engine refuses some addresses (ports of other services) without an error: it shows
    // an empty page in their place. The address asked for stays, with the reason.
    if (!self->error_page_loading_ && !self->started_uri_.empty() &&
        self->started_uri_.rfind("about:", 0) != 0 && self->current_url() == "about:blank") {
        self->show_error_page({PageFault::Kind::BlockedPort, self->started_uri_, ""});
        return;
    }
    self->error_page_loading_ = false;
    self->in_load_ = false;
    self->started_uri_.clear();
    self->known_uri_ = self->current_url().value_or("");
    if (self->callbacks_.on_load) {
        self->callbacks_.on_load(false, self->known_uri_, self->running_id_);
    }
}

gboolean GtkWebView::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->reveal();
    // A cancelled main resource (see on_main_resource_failed) means a refusal only until the
    // load's own failure has come.
    const std::string refused = std::exchange(self->refused_uri_, std::string());
    if (self->error_page_loading_) {
        // The load that the error page replaces ends here; the page's own finish follows.
        self->after_failure_ = AfterFailure::Swallow;
        return TRUE;
    }
    if (self->own_load_) {
        // The crash page did not come; whatever was asked for meanwhile goes ahead.
        self->after_failure_ = AfterFailure::Swallow;
        self->crash_page_done();
        return TRUE;
    }
    // A navigation that turned into a download fails with "interrupted by policy change" and
    // no error page follows: its FINISHED must end the load, or the tab keeps spinning.
    const bool became_download =
        error && error->domain == WEBKIT_POLICY_ERROR &&
        error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE;
    // A load replaced by another one (cancelled) gets no error page either; the new load's own
    // events follow, so its FINISHED is reported as usual.
    const bool cancelled =
        error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    // A load that began on the web fails as cancelled at a local address (our own scheme): a
    // server redirect that the engine refused. It keeps the address asked for, with the reason.
    if (cancelled && !refused.empty() && self->local_scheme(uri)) {
        self->after_failure_ = AfterFailure::Swallow;
        self->show_refused_page(refused);
        return TRUE;
    }
    if (became_download || cancelled) {
        self->after_failure_ = AfterFailure::ReportCurrent;
        return FALSE;
    }
    self->after_failure_ = AfterFailure::Swallow;
    // The page keeps the address that was asked for: the one the host loaded, not where a
    // redirect pointed (a file: address, say); for the page's own navigations, the failing one.
    const std::string shown = !self->started_uri_.empty() ? self->started_uri_ : (uri ? uri : "");
    self->show_error_page(
        {PageFault::Kind::LoadFailed, shown, error && error->message ? error->message : ""});
    return TRUE;  // our page, not the engine's English one
}

gboolean GtkWebView::on_enter_fullscreen(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (self->callbacks_.on_fullscreen) self->callbacks_.on_fullscreen(true);
    return TRUE;  // the host sizes the view and the window itself
}

gboolean GtkWebView::on_leave_fullscreen(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->left_fullscreen_at_ = g_get_monotonic_time();
    if (self->callbacks_.on_fullscreen) self->callbacks_.on_fullscreen(false);
    return TRUE;
}

void GtkWebView::on_placed(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    gtk_widget_queue_draw(widget);
    self->window_.redraw_all();
}

void GtkWebView::on_focus(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const bool focused = self->has_focus();
    if (focused == self->focused_) return;
    self->focused_ = focused;
    if (self->callbacks_.on_focus_changed) self->callbacks_.on_focus_changed(focused);
}

// The key's symbol on the first layout of the keyboard, so that Ctrl+R still means reload while
// a Cyrillic or Greek layout is active, as it does in other programs.
static guint latin_keyval(const GdkEventKey* event) {
    const guint lower = gdk_keyval_to_lower(event->keyval);
    if (lower < 0x80 || event->group == 0) return lower;
    guint keyval = 0;
    if (gdk_keymap_translate_keyboard_state(
            gdk_keymap_get_for_display(gdk_display_get_default()), event->hardware_keycode,
            static_cast<GdkModifierType>(event->state), 0, &keyval, nullptr, nullptr, nullptr)) {
        return gdk_keyval_to_lower(keyval);
    }
    return lower;
}

bool GtkWebView::zoom_key(const GdkEventKey* event, guint keyval, GdkModifierType mods) {
    // Ctrl with "+" may carry Shift on layouts where "+" is a shifted key.
    if (!(mods & GDK_CONTROL_MASK) || (mods & (GDK_MOD1_MASK | GDK_SUPER_MASK))) return false;
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            step_zoom(1);
            return true;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
            step_zoom(-1);
            return true;
        default:
            break;
    }
    if (keyval == GDK_KEY_0 || event->keyval == GDK_KEY_KP_0) {
        step_zoom(0);
        return true;
    }
    return false;
}

bool GtkWebView::browser_key(guint keyval, GdkModifierType mods) {
    const GdkModifierType ctrl = GDK_CONTROL_MASK, shift = GDK_SHIFT_MASK, alt = GDK_MOD1_MASK;
    const auto is = [&](guint key, int with) { return keyval == key && mods == with; };
    if (is(GDK_KEY_F5, 0) || is(GDK_KEY_r, ctrl)) {
        reload();
    } else if (is(GDK_KEY_F5, ctrl) || is(GDK_KEY_r, ctrl | shift)) {
        reload_bypass_cache();
    } else if (is(GDK_KEY_Left, alt) || is(GDK_KEY_KP_Left, alt)) {
        go_back();
    } else if (is(GDK_KEY_Right, alt) || is(GDK_KEY_KP_Right, alt)) {
        go_forward();
    } else if (is(GDK_KEY_F12, 0) || is(GDK_KEY_i, ctrl | shift)) {
        if (callbacks_.on_developer_tools_requested) callbacks_.on_developer_tools_requested();
    } else if (is(GDK_KEY_Escape, 0) && is_loading()) {
        // Only a load is stopped; otherwise Esc belongs to the page (its dialogs, fullscreen).
        stop_loading();
    } else {
        return false;
    }
    return true;
}

gboolean GtkWebView::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const GdkModifierType mods = static_cast<GdkModifierType>(
        event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK));
    // A real key event from the display: pages cannot make one, so they cannot fake these keys.
    const guint keyval = latin_keyval(event);
    if (self->options_.zoom_keys && self->zoom_key(event, keyval, mods)) return TRUE;
    if (self->options_.browser_keys && self->browser_key(keyval, mods)) return TRUE;
    return FALSE;
}

gboolean GtkWebView::on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
    if (event->direction == GDK_SCROLL_UP) {
        self->step_zoom(1);
    } else if (event->direction == GDK_SCROLL_DOWN) {
        self->step_zoom(-1);
    } else if (event->direction == GDK_SCROLL_SMOOTH) {
        if (event->delta_y < 0) self->step_zoom(1);
        if (event->delta_y > 0) self->step_zoom(-1);
    }
    return TRUE;
}

gboolean GtkWebView::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    // The mouse's back and forward buttons (8 and 9 on X) move in the session history.
    if (self->options_.browser_keys && (event->button == 8 || event->button == 9)) {
        if (event->button == 8) {
            self->go_back();
        } else {
            self->go_forward();
        }
        return TRUE;
    }
    // The view takes the press, so the window never sees it: remember it for a drag that the
    // page may ask for next.
    self->window_.remember_press(event);
    return FALSE;
}

}  // namespace tirvo::platform::gtk
