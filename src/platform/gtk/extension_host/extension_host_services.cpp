// The extension host's services: alarms on one GLib timer, notifications through the
// desktop's service, the extensions' items in the tabs' context menus, and webNavigation's
// events from the views' loads.

#include "platform/gtk/extension_host/extension_host_internal.h"

#include "extension_host/alarms_api.h"
#include "extension_host/contextmenus_api.h"
#include "extension_host/notifications_api.h"
#include "extension_host/tabs_api.h"
#include "extension_host/webnavigation_api.h"
#include "platform/gtk/extension_host/desktop_notifications.h"

namespace tirvo::platform::gtk {

// Answers the extensions' alarms, contextMenus and notifications calls, and turns a due alarm, a
// signal of the desktop's notification service, a step of a page load or a chosen menu item into a
// JSON event that broadcast sends on. The decisions come from exthost and the state kept in each
// Extension; the code here adds the timer, the file, and the GTK and WebKit calls. Work that ends
// later looks the extension up again by its id, since it may be unloaded meanwhile. One GLib
// source serves the alarms of all extensions, so a change to any alarm has to be followed by
// schedule_alarms.
void GtkExtensionHost::handle_alarms(Call& c) {
    Extension& ext = c.ext;
    bool changed = false;
    // Drops the seven characters of "alarms.", so that "alarms.create" is passed on as "create".
    auto value = ext.alarms.call(std::string_view(c.op).substr(7), c.args, now_ms(), &changed);
    if (!value) return c.answer(error_answer(value.error()));
    // A call that changed nothing is answered at once, with no write and no new timer.
    if (!changed) return c.answer({{"value", *value}});
    schedule_alarms();
    // Answered once the alarms are on the disk, so that an answered change outlives a kill.
    auto pending = std::make_shared<PendingAnswer>(c.reply, c.js);
    // The callback may run after this method has returned, so it shares the pending answer and
    // holds its own copy of the value instead of using c.
    store_json(ext, "alarms.json", ext.alarms.stored(),
               [pending, v = *value](Result<void> stored) {
                   pending->send(stored ? Json{{"value", v}} : not_stored(stored.error()));
               });
}

void GtkExtensionHost::handle_context_menus(Call& c) {
    // The prefix "contextMenus." has 13 characters. Nothing is written to disk here, and open
    // menus are not touched: fill_context_menu reads the items when a menu is filled.
    auto value = c.ext.menus.call(std::string_view(c.op).substr(13), c.args);
    c.answer(value ? Json{{"value", *value}} : error_answer(value.error()));
}

// Sets the one timer for the earliest alarm of all extensions. With next alarms at 5000 and 3000
// the timer is for 3000, and the other gets its turn when fire_alarms calls this again.
void GtkExtensionHost::schedule_alarms() {
    // The old source goes first, so at most one is pending. Its id is cleared too, since the
    // return below may leave no new timer, and the next call must not remove a source that is
    // gone.
    if (alarm_timer_) g_source_remove(alarm_timer_);
    alarm_timer_ = 0;
    std::optional<double> next;
    for (const auto& [id, ext] : extensions_) {
        if (auto t = ext->alarms.next_time(); t && (!next || *t < *next)) next = t;
    }
    const auto wait = exthost::alarm_wait_ms(next, now_ms());
    if (!wait) return;
    alarm_timer_ = g_timeout_add(
        *wait,
        [](gpointer self) -> gboolean {
            auto* host = static_cast<GtkExtensionHost*>(self);
            // The running source ends by its return value, so its id is forgotten before
            // fire_alarms; otherwise schedule_alarms would call g_source_remove on the source that
            // is just running.
            host->alarm_timer_ = 0;
            host->fire_alarms();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkExtensionHost::fire_alarms() {
    // Read once, so that all extensions are judged against the same moment.
    const double now = now_ms();
    for (auto& [id, ext] : extensions_) {
        const auto due = ext->alarms.take_due(now);
        if (due.empty()) continue;
        // What remains after take_due is handed to storage before the events go out, but the
        // events do not wait for the write.
        store_json(*ext, "alarms.json", ext->alarms.stored());
        for (const Json& item : exthost::alarm_events(due)) broadcast(*ext, item, false);
    }
    // Needed even when nothing was due: the timer that led here has ended, and without this call
    // later alarms would have none.
    schedule_alarms();
}

// Carries out what notification_request decided, in a fixed order: create the notifier if the
// service is needed, close, then answer or show. Only Show is answered later, once the service has
// replied.
void GtkExtensionHost::handle_notifications(Call& c) {
    Extension& ext = c.ext;
    const std::string method = c.op.substr(14);
    const Json& args = c.args;
    WebKitScriptMessageReply* reply = c.reply;
    JSCContext* js = c.js;
    auto answer = [&](const Json& a) { reply_with(reply, js, a); };
    using Kind = exthost::NotificationRequest::Kind;
    exthost::NotificationRequest request =
        exthost::notification_request(ext.notifications, method, args);
    // The notifier is made for the first request that needs the service and then serves all
    // extensions.
    if (request.service && !notifier_) {
        // The service's answers go to the extension whose notification they are about.
        auto find = [this](uint32_t service_id, const std::function<std::optional<Json>(
                                                    Extension&, const std::string&)>& event) {
            for (auto& [eid, e] : extensions_) {
                // The service's ids are not tied to an extension, so each one is asked whether the
                // id is its own. The search ends at the owner, even when the event turns out to be
                // none.
                const std::string nid = e->notifications.id_of(service_id);
                if (nid.empty()) continue;
                if (auto item = event(*e, nid)) {
                    (*item)["type"] = "event";
                    broadcast(*e, *item, false);
                }
                return;
            }
        };
        // Both handlers hold a copy of find, since they are called long after this method has
        // returned.
        notifier_ = std::make_unique<DesktopNotifications>(
            [find](uint32_t sid, const std::string& key) {
                find(sid, [&](Extension&, const std::string& nid) {
                    return exthost::notification_event(nid, key);
                });
            },
            [find](uint32_t sid, uint32_t reason) {
                find(sid, [&](Extension& e, const std::string& nid) {
                    // Cleared before find broadcasts the closed event, so an extension that reacts
                    // to it no longer finds the notification in its list.
                    e.notifications.clear(nid);
                    return exthost::notification_closed_event(nid, reason);
                });
            });
    }
    if (request.close) notifier_->close(*request.close);
    if (request.kind != Kind::Show) {
        return answer(request.answer ? Json{{"value", *request.answer}}
                                     : error_answer(request.answer.error()));
    }
    const auto& shown = request.shown;
    const fs::path icon = exthost::notification_icon(ext.folder, shown.notification.icon);
    auto pending = std::make_shared<PendingAnswer>(reply, js);
    const bool create = request.create;
    // An update passes the service id of the notification it replaces; 0 stands for replacing
    // none.
    notifier_->notify(
        ext.manifest.name, shown.notification, icon, shown.replaces.value_or(0),
        [this, alive = std::weak_ptr<bool>(alive_), ext_id = ext.id, nid = shown.id,
         stored = std::move(request.options), pending, create](Result<uint32_t> sid) {
            // The service may reply after the host is gone, so this comes before any use of the
            // host's members.
            if (auto a = alive.lock(); !a || !*a) return;
            if (!sid) return pending->send(error_answer(sid.error()));
            auto it = extensions_.find(ext_id);
            // An extension unloaded meanwhile has no list to record the id in, but its call is
            // still answered below.
            if (it != extensions_.end()) it->second->notifications.shown(nid, stored, *sid);
            // A create is answered with the notification's id, an update with true.
            pending->send({{"value", create ? Json(nid) : Json(true)}});
        });
}

// Turns one step of a view's load into webNavigation events for the extensions whose manifest
// hears them. Views that are not tabs are passed over.
void GtkExtensionHost::navigation(WebKitWebView* view, exthost::LoadStep step,
                                  const GError* error, const char* failed_uri) {
    const ExtensionTab* tab = tab_of_view(view);
    if (!tab) return;
    // A failure names the address that failed; the view may still show the one before.
    const char* uri = failed_uri ? failed_uri : webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    // The step is checked per view and address before any event is built; one that is turned down
    // ends here.
    if (!load_steps_.told(view, step, url)) return;
    std::string text;
    if (error) {
        // A cancelled load is reported as aborted, any other error as failed. Without an error the
        // text stays empty.
        text = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
                   ? "net::ERR_ABORTED"
                   : "net::ERR_FAILED";
    }
    const auto events = exthost::navigation_events(step, tab->id, url, now_ms(), text);
    for (auto& [id, ext] : extensions_) {
        if (!exthost::hears_navigation(ext->manifest)) continue;
        // Copied on purpose: the type is added to the copy, while events is used again for the
        // next extension.
        for (Json item : events) {
            item["type"] = "event";
            broadcast(*ext, item, false);
        }
    }
}

namespace {

// One extension item of an open context menu: what its action needs when the user chooses it.
struct MenuChoice {
    // Checked before host is used, since the plain pointer does not keep the host alive.
    std::weak_ptr<bool> alive;
    GtkExtensionHost* host;
    std::string ext_id, item_id;
    exthost::MenuContext context;
    // May point to a view that has closed since; menu_chosen looks it up in views_ before using
    // it.
    WebKitWebView* view;
};

}  // namespace

// Appends to the engine's menu the items that fit what was clicked. An extension with one item
// gets it directly in the menu, one with several gets a submenu.
void GtkExtensionHost::fill_context_menu(WebKitWebView* view, WebKitContextMenu* menu,
                                         WebKitHitTestResult* hit) {
    // Extension items show on the browser's tabs, as in Chrome on web pages.
    if (!tab_of_view(view) || !hit) return;
    exthost::MenuContext context;
    const guint flags = webkit_hit_test_result_get_context(hit);
    context.link = flags & WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK;
    context.image = flags & WEBKIT_HIT_TEST_RESULT_CONTEXT_IMAGE;
    // The hit test has one flag for media and does not tell video from audio, so both are set.
    context.video = context.audio = flags & WEBKIT_HIT_TEST_RESULT_CONTEXT_MEDIA;
    context.editable = flags & WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE;
    context.selection = flags & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION;
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    context.page_url = text(webkit_web_view_get_uri(view));
    context.link_url = text(webkit_hit_test_result_get_link_uri(hit));
    context.src_url = text(context.image ? webkit_hit_test_result_get_image_uri(hit)
                                         : webkit_hit_test_result_get_media_uri(hit));
    bool separated = false;
    for (auto& [id, ext] : extensions_) {
        const auto nodes = ext->menus.shown(context, "");
        if (nodes.empty()) continue;
        // Added only with the first extension that has something to show, so other menus stay as
        // they were.
        if (!separated) {
            webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
            separated = true;
        }
        // A named std::function, because it calls itself for the children. It captures by
        // reference and must not be kept beyond this turn of the loop.
        std::function<WebKitContextMenuItem*(const exthost::MenuNode&)> item_of =
            [&](const exthost::MenuNode& node) -> WebKitContextMenuItem* {
            if (node.type == "separator") return webkit_context_menu_item_new_separator();
            // A node with children gets no action of its own, so only its children can report a
            // click.
            if (!node.children.empty()) {
                WebKitContextMenu* sub = webkit_context_menu_new();
                for (const auto& child : node.children) webkit_context_menu_append(sub, item_of(child));
                return webkit_context_menu_item_new_with_submenu(node.title.c_str(), sub);
            }
            // The serial keeps action names apart: after serial 41 comes "tirvo-ext-menu-42".
            const std::string name = "tirvo-ext-menu-" + std::to_string(++runtime_->serial());
            GSimpleAction* action =
                node.type == "normal"
                    ? g_simple_action_new(name.c_str(), nullptr)
                    : g_simple_action_new_stateful(name.c_str(), nullptr,
                                                   g_variant_new_boolean(node.checked));
            g_simple_action_set_enabled(action, node.enabled);
            // The connection owns the MenuChoice and deletes it through the closure's notify. It
            // holds copies of the ids and the context, since the user chooses after this method
            // has returned.
            g_signal_connect_data(
                action, "activate",
                G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                    auto* choice = static_cast<MenuChoice*>(data);
                    if (auto alive = choice->alive.lock(); alive && *alive)
                        choice->host->menu_chosen(choice->ext_id, choice->item_id, choice->context,
                                                  choice->view);
                }),
                new MenuChoice{alive_, this, id, node.id, context, view},
                [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); },
                GConnectFlags(0));
            WebKitContextMenuItem* item =
                webkit_context_menu_item_new_from_gaction(G_ACTION(action), node.title.c_str(), nullptr);
            // Drops only the reference from creation; the menu item holds its own.
            g_object_unref(action);
            return item;
        };
        // More than one item of an extension go under its name, as in Chrome.
        if (nodes.size() == 1) {
            webkit_context_menu_append(menu, item_of(nodes.front()));
        } else {
            WebKitContextMenu* sub = webkit_context_menu_new();
            for (const auto& node : nodes) webkit_context_menu_append(sub, item_of(node));
            webkit_context_menu_append(
                menu, webkit_context_menu_item_new_with_submenu(ext->manifest.name.c_str(), sub));
        }
    }
}

void GtkExtensionHost::menu_chosen(const std::string& ext_id, const std::string& item_id,
                                   const exthost::MenuContext& context, WebKitWebView* view) {
    // Compares the address only, so a pointer to a closed view is never followed.
    if (!views_.count(view)) return;
    auto deliver_click = [this, ext_id, item_id, context, view](const std::string& selection) {
        // With a selection this runs after the page has answered, when the extension may be
        // unloaded.
        auto it = extensions_.find(ext_id);
        if (it == extensions_.end()) return;
        auto info = it->second->menus.click(item_id, context, selection);
        if (!info) return;
        // The view is checked again for the same reason; if it has closed, the click still goes
        // out with null for the tab.
        const ExtensionTab* tab = views_.count(view) ? tab_of_view(view) : nullptr;
        broadcast(*it->second,
                  {{"type", "event"},
                   {"event", "contextMenus.onClicked"},
                   {"args", {*info, tab ? exthost::tab_json(*tab) : Json(nullptr)}}},
                  false);
    };
    if (!context.selection) return deliver_click("");
    // The engine's menu does not carry the selected text: the page is asked for it, in a world
    // of the browser's own that the page cannot reach into.
    struct Ask {
        std::weak_ptr<bool> alive;
        std::function<void(const std::string&)> done;
    };
    // Bounds what a page can hand over: of 25000 selected characters the first 10000 are sent.
    const char* script = "String(getSelection()).slice(0, 10000)";
    webkit_web_view_evaluate_javascript(
        view, script, -1, "tirvo-ext-menus", nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            // Takes ownership first, so that every return below frees the request.
            std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
            GRef<JSCValue> value = GRef<JSCValue>::adopt(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr));
            if (auto alive = ask->alive.lock(); !alive || !*alive) return;
            std::string text;
            // If the script failed or gave no string, the click is delivered with an empty
            // selection.
            if (value && jsc_value_is_string(value.get())) {
                g_autofree char* s = jsc_value_to_string(value.get());
                text = s ? s : "";
            }
            ask->done(text);
        },
        new Ask{alive_, deliver_click});
}

}  // namespace tirvo::platform::gtk
