#include "main/popup.h"

#include "main/extension_commands.h"
#include "main/extension_tabs.h"
#include "main/page_calls.h"
#include "main/tabs.h"
#include "main/webviews.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tirvo {

namespace {
constexpr double kPopupWidth = 400;
constexpr double kPopupHeight = 580;
constexpr double kPopupMargin = 8;  // from the tab area's right edge
constexpr double kPopupTop = 4;     // below the tab area's top
}  // namespace

platform::Rect popup_bounds(const platform::Rect& r) {
    double left = r.x + r.w - kPopupWidth - kPopupMargin;
    if (!(left > 0)) left = 0;  // also for a rectangle that is not a number
    return {left, r.y + kPopupTop, kPopupWidth, kPopupHeight};
}

namespace {

// Opens the popup of the extension's button, or tells the user why it cannot open; false when
// none opened.
bool open_ext_popup(App& app, const std::string& ext_id) {
    auto ext = std::find_if(app.installed_extensions.begin(), app.installed_extensions.end(),
                            [&](const extensions::ExtensionInfo& e) { return e.id == ext_id; });
    if (ext == app.installed_extensions.end()) return false;
    const auto engine_id = engine_extension_id(app, ext_id);
    // The extension decides what its button does: its popup of the moment, or a click it hears
    // itself; a profile without that state leaves it to the manifest's popup.
    std::optional<std::string> popup = ext->popup;
    platform::ExtensionProfile* profile =
        app.extension_browser ? app.extension_browser->profile() : nullptr;
    if (engine_id && profile) {
        const Tab* shown = active_tab(app);
        const auto click = profile->action_clicked(*engine_id, shown ? shown->id : 0);
        using Kind = platform::ExtensionProfile::ActionClick::Kind;
        if (click.kind == Kind::Handled || click.kind == Kind::Disabled) return false;
        if (click.kind == Kind::Popup) popup = click.popup;
    }
    if (!popup) {
        show_toast(app, "Diese Erweiterung hat kein Popup-Fenster.");
        return false;
    }
    if (!engine_id) {
        show_toast(app, "\xE2\x80\x9E" + ext->name +
                            "\xE2\x80\x9C ist in der Engine nicht geladen \xE2\x80\x93 bitte den "
                            "Browser neu starten.");
        return false;
    }
    const std::string url = "chrome-extension://" + *engine_id + "/" + *popup;
    // The popup's id comes from the one counter, so its page messages never pass for a tab's.
    const uint64_t view_id = take_id(app);
    auto view = build_webview(app, view_id, url, popup_bounds(app.content_rect), true,
                              /*framed=*/true);
    if (!view) return false;  // build_webview has reported it
    platform::WebView& shown = *view;
    app.views.popup = OpenPopup{ext_id, std::move(view), view_id};
    // Focused once it is the open popup, so that losing the focus again closes it.
    shown.focus();
    return true;
}

}  // namespace

void toggle_ext_popup(App& app, const std::string& ext_id, bool closing_click) {
    if (!accept_extension_id(app, ext_id)) return;
    if (app.views.popup && app.views.popup->ext_id == ext_id) {
        close_popup(app);
        return;
    }
    // The press of a closing click took the focus from the popup, which closed it before the
    // click arrived, however long that took: the click opens nothing, and the page, which saw
    // it as the closing one, hears that none is open.
    if (closing_click && !app.views.popup) {
        eval_ui(app, page_call("popupClosed"));
        return;
    }
    // Another extension's popup makes way without a word to the page, which holds this click's
    // extension as the open one already; when none opened, it hears so, or it would take the
    // next click on the button for a closing one.
    app.views.popup.reset();
    if (!open_ext_popup(app, ext_id)) eval_ui(app, page_call("popupClosed"));
}

bool is_open_popup(const App& app, uint64_t view_id) {
    return app.views.popup && app.views.popup->view_id == view_id;
}

void on_view_focus_lost(App& app, uint64_t view_id) {
    if (!is_open_popup(app, view_id)) return;
    close_popup(app, /*focus_lost=*/true);
}

}  // namespace tirvo
