// chrome.windows without the engine: the one window by its id and as the current one, with or
// without its tabs, and Chrome's error for any other id.

#include "extension_host/windows_api.h"

#include "extension_host/tabs_api.h"

#include "support/fake_platform.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

using test::extension_tab;

TEST(WindowsApi, TheOneWindowTable) {
    const std::vector<platform::ExtensionTab> tabs = {
        extension_tab(1, 0, true, "https://a.test/", "A"),
        extension_tab(2, 1, false, "https://b.test/", "B")};
    struct Case {
        const char* method;
        Json args;
        Json answer;  // a text: the error
    };
    // The expected window comes from the same helper the API side offers, so the table checks
    // which answer is chosen; the field checks at the end pin the contents.
    const Json window = window_json(tabs, false);
    Json populated = window;
    populated["tabs"] = Json::array({tab_json(tabs[0]), tab_json(tabs[1])});
    // A missing windowId is reported as "undefined", while getCurrent and getLastFocused need no
    // id. Tabs are added only when populate is true. An update with the right id answers with the
    // window, and a wrong id fails before updateInfo matters. Creating a window is always refused
    // here.
    const Case cases[] = {
        {"get", {{"windowId", 1}}, window},
        {"get", {{"windowId", kWindowIdCurrent}, {"queryOptions", {{"populate", true}}}}, populated},
        {"get", {{"windowId", 2}}, "No window with id: 2."},
        {"get", Json::object(), "No window with id: undefined."},
        {"getCurrent", Json::object(), window},
        {"getLastFocused", {{"queryOptions", {{"populate", true}}}}, populated},
        {"getAll", Json::object(), Json::array({window})},
        {"update", {{"windowId", 1}, {"updateInfo", {{"focused", true}}}}, window},
        {"update", {{"windowId", 7}, {"updateInfo", {{"focused", true}}}}, "No window with id: 7."},
        {"create", Json::object(), "windows.create wird von diesem Browser nicht unterstützt."},
    };
    for (const auto& c : cases) {
        auto r = windows_call(c.method, c.args, tabs);
        // Success and error are folded into one Json value so that a single column can hold
        // either; a window is an object or array, so it can't be mistaken for an error text.
        EXPECT_EQ(r ? *r : Json(r.error()), c.answer) << c.method << " " << c.args.dump();
    }
    EXPECT_EQ(window["id"], 1);
    EXPECT_EQ(window["focused"], true);
    EXPECT_EQ(window["type"], "normal");
}

}  // namespace
}  // namespace tirvo::exthost
