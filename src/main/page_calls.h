#pragma once

// Calls into the pages: short scripts run in a page's top document, arguments written as JSON.
// Only run_page_script hands a result back.

#include "main/app.h"
#include "util/json.h"
#include "util/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tirvo {

// A value as a JavaScript expression: its compact JSON, with U+2028 and U+2029 escaped, so the
// text is a valid literal for any engine and any text arrives as it was.
std::string js_value(const Json& value);
// The same for a compact JSON text written elsewhere.
std::string js_json_text(std::string_view json);
inline std::string js_string(std::string_view text) {
    return js_value(Json(std::string(text)));
}

// "tirvo.<function>(<args>)" with the arguments already written as script text.
std::string page_call(std::string_view function, std::string_view args = "");

// Runs a script on the main UI page; the result is not read.
void eval_ui(App& app, const std::string& script);

void play_sound(App& app, std::string_view name);
void show_toast(App& app, std::string_view text);
// Puts the keyboard focus into the address field of the main UI page.
void focus_address(App& app);
// Tells the main UI page whether the main window is maximised.
void push_window_state(App& app);

// Every new-tab tab that has a view, in every workspace: align its wallpaper with the UI page,
// or reload it (all of them, or all but one tab).
void align_newtabs(App& app);
void reload_newtabs(App& app);
void reload_newtabs_except(App& app, uint64_t tab_id);

// Runs a script in a view and hands its value back as JSON text. A script that throws is an
// error carrying the engine's message, never a result.
void run_page_script(platform::WebView& view, const std::string& script,
                     std::function<void(Result<std::string>)> done);

// Closes the open extension popup: its view is released and the UI page is told. Nothing when
// none is open.
// focus_lost tells the main UI page that the popup went because it lost the focus: that may
// have been the press of a click on its button which the page has yet to see.
void close_popup(App& app, bool focus_lost = false);

}  // namespace tirvo
