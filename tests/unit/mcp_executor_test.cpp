// The agent tools against the shell on the fake platform.

#include "main/agent_tools.h"
#include "main/handler.h"
#include "main/tabs.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tirvo {
namespace {

using namespace std::chrono_literals;

// Two workspaces: "Eins" with the tabs A and B (A shown), "Zwei" with C (never shown).
struct Executor : test::ShellFixture {
    Executor() {
        AppState s = default_app_state();
        WorkspaceSave first;
        first.id = 40;
        first.name = "Eins";
        first.tabs = {{"https://a.test/", "A"}, {"https://b.test/", "B"}};
        WorkspaceSave second;
        second.id = 50;
        second.name = "Zwei";
        second.tabs = {{"https://c.test/", "C"}};
        s.workspaces = {first, second};
        s.active_workspace = 0;
        save(s);
        start();
    }

    uint64_t tab_id(size_t w, size_t t) const { return app->workspaces.at(w).tabs.at(t).id; }

    OneShotReceiver<ToolReply> call(const std::string& tool, Json args = Json::object()) {
        auto [tx, rx] = make_oneshot<ToolReply>();
        run_agent_tool(*app, McpCall{tool, std::move(args), std::move(tx)});
        return std::move(rx);
    }

    // The answer that is already there; none when the call still waits.
    static std::optional<ToolReply> now(OneShotReceiver<ToolReply>& rx) {
        auto got = rx.receive_for(0s);
        return got.status == OneShotStatus::Received ? std::move(got.value) : std::nullopt;
    }
    static std::string text_of(const ToolReply& r) {
        return r.ok() ? r.items().at(0)["text"].get<std::string>() : "ERR:" + r.error();
    }
    std::string answer(const std::string& tool, Json args = Json::object()) {
        auto rx = call(tool, std::move(args));
        auto r = now(rx);
        return r ? text_of(*r) : "WAITING";
    }
    static std::string state(OneShotReceiver<ToolReply>& rx) {
        auto r = now(rx);
        return r ? text_of(*r) : "WAITING";
    }
    // Handles the events the views posted, as the loop would.
    void pump() {
        while (auto event = app->queue->take()) {
            ControlFlow flow;
            handle_event(*app, std::move(*event), flow);
        }
    }
    // The short waiting times run out.
    void time_passes() {
        platform.fake_loop().run_later();
        pump();
    }
};

TEST(AgentTools, ImmediateAnswersTable) {
    Executor f;
    const uint64_t a = f.tab_id(0, 0), c = f.tab_id(1, 0);
    struct Case {
        const char* tool;
        Json args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"browser_select_tab", Json::object(),
         "ERR:Unbekannte tab_id – browser_list_tabs aufrufen"},
        {"browser_select_tab",
         {{"tab_id", "7"}},
         "ERR:Unbekannte tab_id – browser_list_tabs aufrufen"},
        {"browser_select_tab",
         {{"tab_id", 999}},
         "ERR:Unbekannte tab_id – browser_list_tabs aufrufen"},
        {"browser_close_tab",
         {{"tab_id", -1}},
         "ERR:Unbekannte tab_id – browser_list_tabs aufrufen"},
        {"browser_navigate", {{"tab_id", 999}, {"url", "x"}}, "ERR:Tab 999 gibt es nicht"},
        {"browser_history",
         {{"action", "BACK"}},
         "reload ausgeführt – mit browser_get_text das Ergebnis prüfen"},
        {"browser_history",
         {{"action", "forward"}},
         "forward ausgeführt – mit browser_get_text das Ergebnis prüfen"},
        {"browser_switch_workspace", {{"index", 2}}, "ERR:Es gibt nur 2 Arbeitsflächen"},
        {"browser_switch_workspace", {{"index", 1.0}}, "Arbeitsfläche „Eins“ aktiv"},
        {"browser_click", Json::object(), "ERR:selector oder text angeben"},
        {"browser_click", {{"selector", 5}}, "ERR:selector oder text angeben"},
        {"browser_get_text",
         {{"tab_id", c}},
         "ERR:Tab " + std::to_string(c) +
             " gibt es nicht oder er ist noch nicht geladen – erst browser_select_tab aufrufen."},
        {"browser_foo", Json::object(), "ERR:Unbekanntes Werkzeug: browser_foo"},
        {"Browser_list_tabs", Json::object(), "ERR:Unbekanntes Werkzeug: Browser_list_tabs"},
        {"browser_select_tab", {{"tab_id", a}}, "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
        EXPECT_EQ(f.answer(c.tool, c.args), c.expected);
    }
    // Every call, even one for no tool, shows the agent notice on the UI page.
    const auto scripts = f.take_ui_scripts();
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), "tirvo.agent(\"browser_foo\")"),
              scripts.end());
}

TEST(AgentTools, ListTabsAndWorkspaces) {
    Executor f;
    EXPECT_EQ(f.answer("browser_switch_workspace", {{"index", 1}}), "Arbeitsfläche „Zwei“ aktiv");
    EXPECT_EQ(f.app->active_workspace, 1u);
    const Json list = Json::parse(f.answer("browser_list_tabs"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["active"], false);
    EXPECT_EQ(list[1]["active"], true);
    EXPECT_EQ(list[1]["workspace"], 1);
    EXPECT_EQ(list[0]["tabs"][1]["loaded"], false);  // never shown
    EXPECT_EQ(list[1]["tabs"][0]["active"], true);
    EXPECT_EQ(list[1]["tabs"][0]["url"], "https://c.test/");
    EXPECT_EQ(f.answer("browser_list_tabs")
                  .rfind("[\n  {\n    \"active\": false,\n    \"name\": \"Eins\",", 0),
              0u);
    // Without an index, workspace 0.
    EXPECT_EQ(f.answer("browser_switch_workspace"), "Arbeitsfläche „Eins“ aktiv");
}

TEST(AgentTools, LoadWaitersAnsweredByTheLoadOrTheClose) {
    Executor f;
    const uint64_t a = f.tab_id(0, 0);
    auto first = f.call("browser_navigate", {{"url", "https://x.test/"}});
    auto second = f.call("browser_navigate", {{"tab_id", a}, {"url", "https://x.test/"}});
    EXPECT_FALSE(Executor::now(first));
    ASSERT_EQ(f.app->load_waiters.size(), 2u);
    f.tab_view(0, 0)->title_text = "X";
    on_tab_loaded(*f.app, a, f.tab_view(0, 0)->load_id());
    EXPECT_EQ(Executor::text_of(*Executor::now(first)),
              "Geladen (Tab " + std::to_string(a) + "): X – " + f.app->workspaces[0].tabs[0].url);
    EXPECT_EQ(Executor::text_of(*Executor::now(second)),
              Executor::text_of(ToolReply::text("Geladen (Tab " + std::to_string(a) + "): X – " +
                                                f.app->workspaces[0].tabs[0].url)));
    EXPECT_TRUE(f.app->load_waiters.empty());

    // A new tab waits for its load; closing it answers at once.
    auto opened = f.call("browser_open_tab", {{"url", "https://y.test/"}});
    EXPECT_FALSE(Executor::now(opened));
    ASSERT_EQ(f.app->load_waiters.size(), 1u);
    const uint64_t new_id = f.app->load_waiters[0].tab_id;
    EXPECT_EQ(f.answer("browser_close_tab", {{"tab_id", new_id}}), "OK");
    EXPECT_EQ(
        Executor::text_of(*Executor::now(opened)),
        "ERR:Tab " + std::to_string(new_id) + " wurde geschlossen, bevor er fertig geladen war");
    EXPECT_TRUE(f.app->load_waiters.empty());
}

TEST(AgentTools, PageScriptsAndScreenshots) {
    Executor f;
    test::FakeWebView* view = f.tab_view(0, 0);
    ASSERT_TRUE(view);
    std::string ran;
    view->user_script_answer = [&](const std::string& code) -> std::optional<Result<std::string>> {
        if (code == "throw new Error('kaputt')") return make_error("Error: kaputt");
        return std::string("2");
    };
    view->script_answer = [&](const std::string& script) -> Result<std::string> {
        ran = script;
        return json_quote(
            R"({"ok":true,"title":"A","url":"https://a.test/","text":"Hallo","truncated":false})");
    };
    EXPECT_EQ(f.answer("browser_run_js", {{"code", "1+1"}}), "2");
    EXPECT_EQ(f.answer("browser_run_js", {{"code", "throw new Error('kaputt')"}}),
              "ERR:JavaScript-Fehler: Error: kaputt");
    // tab_id as a string counts as absent, so the active tab is the target.
    EXPECT_EQ(f.answer("browser_get_text", {{"tab_id", "7"}, {"max_chars", 0}}),
              "Titel: A\nURL: https://a.test/\n\n\nHallo");
    EXPECT_NE(ran.find("const max = 500;"), std::string::npos);

    EXPECT_EQ(f.answer("browser_screenshot"),
              "ERR:Aufnahme fehlgeschlagen: Keine Aufnahme möglich");
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0,
                                      0,    'I', 'H', 'D', 'R',  0,    0,    0,    0, 0, 0,
                                      0,    0,   'I', 'E', 'N',  'D',  0,    0,    0, 0};
    view->capture_answer = [&] { return Result<std::vector<uint8_t>>(png); };
    auto rx = f.call("browser_screenshot");
    auto r = Executor::now(rx);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->items()[0]["type"], "image");

    // A screenshot of a background tab selects it first.
    const uint64_t b = f.tab_id(0, 1);
    f.answer("browser_screenshot", {{"tab_id", b}});
    EXPECT_EQ(active_tab(*f.app)->id, b);
}

}  // namespace
}  // namespace tirvo
