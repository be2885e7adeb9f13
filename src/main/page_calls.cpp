/*
 * Builds script text and runs it in the program's own pages. Values become JSON literals,
 * page_call wraps them into a call on the page's tirvo object, and eval_ui runs the result on the
 * UI page, or drops it when that view does not exist. New-tab pages are reached through their own
 * views instead, the spare view included.
 */
#include "main/page_calls.h"

#include "main/ui_state.h"
#include "util/url.h"

namespace tirvo {

std::string js_value(const Json& value) {
    return js_json_text(to_compact_json(value));
}

std::string js_json_text(std::string_view json) {
    // Both separators start with these two bytes, but so do dashes and curly quotes, so a hit only
    // leads to the exact check below.
    if (json.find("\xE2\x80") == std::string_view::npos) return std::string(json);
    // JSON allows U+2028 and U+2029 raw inside strings; older script grammars did not.
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
        // compare stops at the end of the text, so a cut-off sequence there is copied as it is. A
        // match skips three bytes, two here and one by the loop: a quoted lone U+2028 grows from 5
        // bytes to 8.
        if (json.compare(i, 3, "\xE2\x80\xA8") == 0) {
            out += "\\u2028";
            i += 2;
        } else if (json.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += "\\u2029";
            i += 2;
        } else {
            out.push_back(json[i]);
        }
    }
    return out;
}

// The arguments go in verbatim, so text must pass through js_string first.
std::string page_call(std::string_view function, std::string_view args) {
    std::string s = "tirvo.";
    s.append(function);
    s.push_back('(');
    s.append(args);
    s.push_back(')');
    return s;
}

void eval_ui(App& app, const std::string& script) {
    if (app.chrome.ui_view) app.chrome.ui_view->run_script(script);
}

void play_sound(App& app, std::string_view name) {
    eval_ui(app, page_call("sound", js_string(name)));
}

void show_toast(App& app, std::string_view text) {
    eval_ui(app, page_call("toast", js_string(text)));
}

void focus_address(App& app) {
    eval_ui(app, page_call("focusAddress"));
    if (app.chrome.ui_view) app.chrome.ui_view->focus();
}

void push_window_state(App& app) {
    const bool max = app.chrome.main_window && app.chrome.main_window->is_maximized();
    eval_ui(app, page_call("setWindow", js_value(Json{{"max", max}})));
}

namespace {
template <class F>
void for_each_newtab_view(App& app, F&& f) {
    for (Workspace& ws : app.workspaces) {
        for (Tab& tab : ws.tabs) {
            if (app.views.of(tab.id) && is_newtab_url(tab.url)) f(tab);
        }
    }
}

// The spare tab view shows the new-tab page too; it must be current when a tab takes it.
void run_on_spare(App& app, const std::string& script, uint64_t except_id = 0) {
    // An except_id of 0 stands for no exception.
    if (app.views.spare && app.views.spare->view && app.views.spare->id != except_id)
        app.views.spare->view->run_script(script);
}
}  // namespace

void align_newtabs(App& app) {
    // The guard makes this a no-op on a page that has not defined the function.
    const std::string script =
        "window.__tirvoAlign && __tirvoAlign(" + js_value(layout_json(app)) + ")";
    for_each_newtab_view(app, [&](Tab& tab) { app.views.of(tab.id)->run_script(script); });
    run_on_spare(app, script);
}

void reload_newtabs(App& app) {
    for_each_newtab_view(
        app, [&app](Tab& tab) { app.views.of(tab.id)->run_script("location.reload()"); });
    run_on_spare(app, "location.reload()");
}

void reload_newtabs_except(App& app, uint64_t tab_id) {
    for_each_newtab_view(app, [&](Tab& tab) {
        if (tab.id != tab_id) app.views.of(tab.id)->run_script("location.reload()");
    });
    run_on_spare(app, "location.reload()", tab_id);
}

void run_page_script(platform::WebView& view, const std::string& script,
                     std::function<void(Result<std::string>)> done) {
    view.evaluate_script(script, std::move(done));
}

void close_popup(App& app, bool focus_lost) {
    if (!app.views.popup) return;
    // The member is emptied before the view goes, so a focus loss reported during the teardown
    // finds no open popup and cannot enter here again. Moving alone would leave an optional
    // engaged, hence the reset.
    auto popup = std::move(app.views.popup);
    app.views.popup.reset();
    popup->view.reset();
    eval_ui(app, page_call("popupClosed", focus_lost ? "true" : ""));
}

}  // namespace tirvo
