#include "main/menu.h"

#include "main/page_calls.h"
#include "main/ui_commands.h"
#include "main/webviews.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace tirvo {

namespace {

// The menu page keeps 12 px around its box for the shadow.
constexpr double kShadow = 12;
// The menu is drawn 4 px over the window's edge at most: the shadow's margin may overhang.
constexpr double kOverhang = 4;
// A size report of 30 px or less is no menu: the page's empty box is 24 px high.
constexpr double kMinHeight = 30;
// A click that comes right after the menu appeared belongs to the gesture that opened it.
constexpr auto kFocusGrace = std::chrono::milliseconds(250);

// max(0, min(anchor − 12, room)); where the room is not a number the anchor's side counts.
double place_axis(double anchor, double room) {
    const double want = anchor - kShadow;
    if (std::isnan(room)) return std::max(0.0, want);
    return std::max(0.0, std::min(want, room));
}

// Hidden first, so that the view is never seen at its place of preparation.
void end_preparation(platform::WebView& view) {
    view.set_visible(false);
    view.set_unseen(false);
}

void run_menu_script(App& app, const std::string& script) {
    if (app.chrome.menu_view) app.chrome.menu_view->run_script(script);
}

void on_menu_size(App& app, const Json& m) {
    const double w = json_num(m, "w", 200);
    const double h = json_num(m, "h", 100);
    // A late answer to a menu that was closed meanwhile must not open it again.
    if (!(h > kMinHeight) || !app.menu_anchor || !app.chrome.menu_view || !app.chrome.main_window)
        return;
    const auto [ax, ay] = *app.menu_anchor;
    const MenuPlacement p =
        place_menu(w, h, ax, ay, logical_client_size(app), app.chrome.main_window->scale_factor());
    app.chrome.menu_view->set_bounds(p.view);
    app.menu.prepared = true;
    if (!app.chrome.menu_view->is_visible() || std::exchange(app.menu.preparing, false)) {
        app.chrome.menu_view->set_unseen(false);
        app.chrome.menu_view->set_visible(true);
        app.menu_shown_at = std::chrono::steady_clock::now();
        // A focus that left during the grace brings no event of its own afterwards: look once
        // more when the grace is over.
        if (app.platform) {
            app.platform->loop().call_later(kFocusGrace + std::chrono::milliseconds(1),
                                            [proxy = app.proxy.clone()] {
                                                proxy.post(MenuFocusCheck{});
                                            });
        }
    }
    if (!app.chrome.main_window->is_minimized()) app.chrome.menu_view->focus();
}

}  // namespace

MenuPlacement place_menu(double w, double h, double ax, double ay, platform::Size client,
                         double scale) {
    MenuPlacement p;
    p.x = place_axis(ax, client.w - w + kOverhang);
    p.y = place_axis(ay, client.h - h + kOverhang);
    p.device_x = platform::round_saturate(p.x * scale);
    p.device_y = platform::round_saturate(p.y * scale);
    // GTK places widgets in logical pixels and scales them itself: the device position goes
    // back through the (whole-number) factor, so that the view sits on the device pixel above.
    const bool usable = std::isfinite(scale) && scale > 0;
    p.view.x = usable ? platform::round_saturate(p.device_x / scale) : p.device_x;
    p.view.y = usable ? platform::round_saturate(p.device_y / scale) : p.device_y;
    p.view.w = platform::round_saturate(std::max(w, 1.0));
    p.view.h = platform::round_saturate(std::max(h, 1.0));
    return p;
}

std::string js_number(double value) {
    if (!std::isfinite(value)) return "0";
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    return Json(value).dump();
}

void menu_show(App& app, const Json& m) {
    app.menu_anchor = std::pair{json_num(m, "x", 0), json_num(m, "y", 0)};
    const Json* vars = json_member(m, "vars");
    run_menu_script(app, "menu.show(" + js_string(json_str(m, "html")) + "," +
                             js_value(vars ? *vars : Json(nullptr)) + "," +
                             js_number(json_num(m, "width", 0)) + "," +
                             js_number(json_num(m, "maxH", 0)) + ")");
}

void menu_update(App& app, const Json& m) {
    run_menu_script(app, "menu.update(" + js_string(json_str(m, "html")) + ")");
}

void menu_hide(App& app) {
    hide_menu(app, false);
}

void hide_menu(App& app, bool notify) {
    // The view shown for its preparation is no menu: hidden without a word to either page.
    if (std::exchange(app.menu.preparing, false) && app.chrome.menu_view)
        end_preparation(*app.chrome.menu_view);
    const bool requested = app.menu_anchor.has_value();
    app.menu_anchor.reset();
    const bool shown = app.chrome.menu_view && app.chrome.menu_view->is_visible();
    if (!requested && !shown) return;
    if (app.chrome.menu_view) {
        // A hidden view keeps no focus: the keys go back to the UI page the menu came from.
        const bool had_focus = app.chrome.menu_view->has_focus();
        app.chrome.menu_view->set_visible(false);
        if (had_focus && app.chrome.ui_view) app.chrome.ui_view->focus();
    }
    run_menu_script(app, "menu.update('')");
    if (notify) eval_ui(app, page_call("menuClosed"));
}

platform::IntRect menu_prepare_bounds(const App& app) {
    const double top = std::isfinite(app.content_rect.y) ? app.content_rect.y : 0;
    const int strip = static_cast<int>(std::clamp(std::floor(top), 0.0, double{kMenuPrepareStrip}));
    const int w = static_cast<int>(kMenuPrepareSize.w), h = static_cast<int>(kMenuPrepareSize.h);
    return {0, strip - h, w, h};
}

void schedule_menu_preparation(App& app) {
    if (app.menu.prepared || app.menu.prepare_scheduled || !app.platform) return;
    app.menu.prepare_scheduled = true;
    app.platform->loop().run_when_idle(kMenuPrepareDelay, [proxy = app.proxy.clone()] {
        proxy.post(PrepareMenu{false});
    });
}

void prepare_menu_view(App& app, bool done) {
    if (!app.chrome.menu_view) return;
    if (done) {
        // A real menu shown meanwhile keeps the view.
        if (std::exchange(app.menu.preparing, false)) {
            end_preparation(*app.chrome.menu_view);
            run_menu_script(app, "menu.update('')");
        }
        return;
    }
    app.menu.prepare_scheduled = false;
    if (app.menu.prepared) return;
    app.menu.prepared = true;
    if (app.menu_anchor || app.chrome.menu_view->is_visible()) return;  // a menu came first
    // A menu of the usual items (an icon, an emoji, a picture, a separator, a label) with its
    // entry animation, drawn in full but unseen: the engine sets up its layers and its drawing
    // of each kind of item now, not on the user's first click. A box drawn fully transparent
    // does not do that (the first menu still took 150–330 ms). Its size report finds no menu
    // asked for and is dropped.
    app.chrome.menu_view->set_bounds(menu_prepare_bounds(app));
    app.chrome.menu_view->set_unseen(true);
    app.chrome.menu_view->set_visible(true);
    app.menu.preparing = true;
    run_menu_script(app, "menu.prepare()");
    if (app.platform) {
        app.platform->loop().call_later(kMenuPrepareShown, [proxy = app.proxy.clone()] {
            proxy.post(PrepareMenu{true});
        });
    }
}

namespace {

// The messages of the menu page, by their "t".
struct MenuMessage {
    std::string_view type;
    void (*run)(App& app, const Json& message);
};

constexpr MenuMessage kMenuMessages[] = {
    {"close", [](App& app, const Json&) { hide_menu(app, true); }},
    {"pick",
     [](App& app, const Json& m) {
         eval_ui(app, page_call("menuPick", js_value(json_any(m, "data")) + "," +
                                                (json_flag(m, "ctrl", false) ? "true" : "false")));
     }},
    {"size", on_menu_size},
};

}  // namespace

void on_menu_ipc(App& app, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return;
    const Json& m = *parsed;
    const std::string t = json_str(m, "t");
    for (const MenuMessage& message : kMenuMessages) {
        if (message.type == t) {
            message.run(app, m);
            return;
        }
    }
}

void on_menu_focus_check(App& app) {
    if (!app.chrome.menu_view || !app.chrome.menu_view->is_visible() || app.menu.preparing) return;
    if (std::chrono::steady_clock::now() - app.menu_shown_at <= kFocusGrace) return;
    const bool window_active = app.chrome.main_window && app.chrome.main_window->is_active();
    if (app.chrome.menu_view->has_focus() && window_active) return;
    hide_menu(app, true);
}

}  // namespace tirvo
