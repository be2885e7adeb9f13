#include "main/popup.h"

#include "main/extension_commands.h"
#include "main/page_calls.h"
#include "main/webviews.h"

#include <algorithm>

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

void toggle_ext_popup(App& app, const std::string& ext_id) {
    if (!accept_extension_id(app, ext_id)) return;
    if (app.open_popup && app.open_popup->ext_id == ext_id) {
        close_popup(app);
        return;
    }
    close_popup(app);
    auto ext = std::find_if(app.installed_extensions.begin(), app.installed_extensions.end(),
                            [&](const extensions::ExtensionInfo& e) { return e.id == ext_id; });
    if (ext == app.installed_extensions.end()) return;
    if (!ext->popup) {
        show_toast(app, "Diese Erweiterung hat kein Popup-Fenster.");
        return;
    }
    const auto engine_id = engine_extension_id(app, ext_id);
    if (!engine_id) {
        show_toast(app, "\xE2\x80\x9E" + ext->name +
                            "\xE2\x80\x9C ist in der Engine nicht geladen \xE2\x80\x93 bitte den "
                            "Browser neu starten.");
        return;
    }
    const std::string url = "chrome-extension://" + *engine_id + "/" + *ext->popup;
    // The popup's id comes from the one counter, so its page messages never pass for a tab's.
    auto view = build_webview(app, take_id(app), url, popup_bounds(app.content_rect), true);
    if (!view) return;  // build_webview has reported it
    view->focus();
    app.open_popup = OpenPopup{ext_id, std::move(view)};
}

}  // namespace tirvo
