#pragma once

// The menu: menus of the main UI page (tab menu, bookmark folders, extensions, downloads) are
// drawn by the menu page in a transparent view above every other view of the main window. The
// UI page asks for a menu with its markup (menuShow); the menu page measures it and reports
// its size, and only then is the view placed and shown. Picks go back to the UI page, which
// decides whether the menu stays open.

#include "main/app.h"
#include "platform/geometry.h"
#include "util/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tirvo {

// Where the menu goes, for a menu of w × h logical pixels anchored at (ax, ay) in a client
// area of ww × wh logical pixels at the given scale factor.
struct MenuPlacement {
    double x = 0, y = 0;           // logical position in the client area
    int32_t device_x = 0;          // the same in device pixels: rounded halves away from zero,
    int32_t device_y = 0;          // saturated to 32 bits, 0 for not-a-number
    platform::IntRect view;        // the menu view's bounds as the backend places it
};
MenuPlacement place_menu(double w, double h, double ax, double ay, platform::Size client,
                         double scale);

// A number as the menu page's show() takes it: a whole number without a fraction part (220,
// not 220.0), others in the shortest form; anything not finite is 0.
std::string js_number(double value);

// The UI commands menuShow, menuUpdate and menuHide.
void menu_show(App& app, const Json& message);
void menu_update(App& app, const Json& message);
void menu_hide(App& app);

// A message of the menu page.
void on_menu_ipc(App& app, std::string_view body);

// Closes the menu; with notify the UI page is told (tirvo.menuClosed). Nothing is sent when no
// menu was requested or shown.
void hide_menu(App& app, bool notify);

// The engine sets up the menu view's layers and its drawing into the window the first time the
// view draws a menu. Once the chrome has drawn (the UI page is ready and the loop idle), the view
// draws a menu unseen for a moment and is hidden again, so that the user's first menu does not
// wait for that. That setup holds the loop for some tens of milliseconds: it waits a second, so
// that the first tab's page has had its time.
inline constexpr std::chrono::milliseconds kMenuPrepareDelay{1000};
inline constexpr std::chrono::milliseconds kMenuPrepareShown{400};
// At the size of a usual menu, drawn unseen (the pointer passes through it). A view placed wholly
// outside the window is never drawn, and the first menu then still waited for the setup (about
// 40 ms more than the later ones); a strip of it inside the window is enough. That strip lies at
// the window's top edge, over the chrome and never over a tab: over a tab's page drawn by the GL
// compositor, GTK showed the window's background in its place now and then (seen in the engine
// tests). No strip is left above the tab (a tab in fullscreen): the view is then placed outside.
inline constexpr platform::Size kMenuPrepareSize{240, 160};
inline constexpr int kMenuPrepareStrip = 10;
platform::IntRect menu_prepare_bounds(const App& app);
void schedule_menu_preparation(App& app);
void prepare_menu_view(App& app, bool done);

// The focus rule, run for every MenuFocusCheck: a menu shown for more than 250 ms closes once its
// view no longer holds the keyboard focus or the main window is no longer the active window.
void on_menu_focus_check(App& app);

}  // namespace tirvo
