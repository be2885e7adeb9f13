#pragma once

// Tab web views: built lazily, laid out and shown or hidden after every change, fullscreen and
// the overlay rule.

#include "main/app.h"

#include <chrono>
#include <optional>
#include <string>

namespace tirvo {

// The user agent of the tab views for a runtime version text: the template with the version's
// major number, or 131 when there is no version or its first part is not all digits.
std::string user_agent_for_version(const std::optional<std::string>& runtime_version);

// The tab views' user agent, computed once per process from the platform's runtime version.
const std::string& webview_user_agent(const platform::Platform& platform);

// The main window's client size in logical pixels.
platform::Size logical_client_size(const App& app);

// Builds a tab or popup view in the tab profile as a child of the main window. On failure the
// error line goes to the standard error stream and nothing is returned.
std::unique_ptr<platform::WebView> build_webview(App& app, uint64_t tab_id, const std::string& url,
                                                 const platform::Rect& bounds, bool visible,
                                                 bool framed = false);

// Builds the active tab's view when it has none, then places, shows and hides every tab view.
void sync_webviews(App& app);

// Records which tab's page is in fullscreen (or none), puts the window in the matching state
// and lays the views out again.
void set_tab_fullscreen(App& app, bool on, uint64_t tab_id);

// Asks the loop to post PrepareSpareTab once it is idle after the delay, unless the spares
// exist, one is on its way, or spare tabs are off.
void schedule_spare_tab(App& app, std::chrono::milliseconds delay);

// Builds the spare tab view with the new-tab page, mapped outside the window at the size of the
// content rectangle, so that its page is laid out and drawn before any tab needs it; and, once
// address_spare_wanted is set, the address spare beside it: a view without a page, whose web
// process is running when a tab is opened at an address.
void prepare_spare_tab(App& app);

// Gives the spare to a new new-tab tab: its id, view, title and loading state; the next spare
// is scheduled. False, with the tab untouched, when there is no spare.
bool take_spare_tab(App& app, Tab& tab);

// Gives the address spare to a new tab at the URL: its id and view, which starts loading the
// URL; the next spare is scheduled. False, with the tab untouched, when there is none.
bool take_address_spare(App& app, Tab& tab, const std::string& url);

// From now on an address spare is kept; the first is built at the next idle moment.
void want_address_spare(App& app);

// Hides the tab area under a dialog of the UI page.
void show_overlay(App& app);

}  // namespace tirvo
