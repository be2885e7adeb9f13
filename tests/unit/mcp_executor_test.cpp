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
    test::FakeWebView* view = f.tab_view(0, 0);
    auto first = f.call("browser_navigate", {{"url", "https://x.test/"}});
    // A second call on the same tab waits for its turn: it navigates once the first has its
    // answer, and is answered by its own load.
    auto second = f.call("browser_navigate", {{"tab_id", a}, {"url", "https://y.test/"}});
    EXPECT_FALSE(Executor::now(first));
    ASSERT_EQ(f.app->agent.load_waiters.size(), 1u);
    EXPECT_EQ(view->loads.back(), "https://x.test/");
    view->title_text = "X";
    on_tab_loaded(*f.app, a, view->load_id());
    EXPECT_EQ(Executor::text_of(*Executor::now(first)),
              "Geladen (Tab " + std::to_string(a) + "): X – " + f.app->workspaces[0].tabs[0].url);
    EXPECT_FALSE(Executor::now(second));
    f.pump();
    EXPECT_EQ(view->loads.back(), "https://y.test/");
    view->title_text = "Y";
    on_tab_loaded(*f.app, a, view->load_id());
    EXPECT_EQ(Executor::text_of(*Executor::now(second)),
              "Geladen (Tab " + std::to_string(a) + "): Y – " + f.app->workspaces[0].tabs[0].url);
    f.pump();
    EXPECT_TRUE(f.app->agent.load_waiters.empty());
    EXPECT_TRUE(f.app->agent.tab_lines.empty());

    // A new tab waits for its load; closing it answers at once.
    auto opened = f.call("browser_open_tab", {{"url", "https://y.test/"}});
    EXPECT_FALSE(Executor::now(opened));
    ASSERT_EQ(f.app->agent.load_waiters.size(), 1u);
    const uint64_t new_id = f.app->agent.load_waiters[0].tab_id;
    EXPECT_EQ(f.answer("browser_close_tab", {{"tab_id", new_id}}), "OK");
    EXPECT_EQ(
        Executor::text_of(*Executor::now(opened)),
        "ERR:Tab " + std::to_string(new_id) + " wurde geschlossen, bevor er fertig geladen war");
    EXPECT_TRUE(f.app->agent.load_waiters.empty());
}

// Calls on one tab run one after the other, in the order they came; a call on another tab, or
// one on no tab, runs at once. A client that stops waiting lets the tab's next call run.
TEST(AgentTools, CallsOnOneTabKeepTheirOrderAndHoldUpNoOtherTab) {
    Executor f;
    const uint64_t a = f.tab_id(0, 0), b = f.tab_id(0, 1);
    ASSERT_EQ(f.answer("browser_select_tab", {{"tab_id", b}}), "OK");  // B gets its view
    test::FakeWebView* view_b = f.tab_view(0, 1);
    ASSERT_TRUE(view_b);
    view_b->script_answer = [](const std::string&) -> Result<std::string> {
        return json_quote(
            R"({"ok":true,"title":"B","url":"https://b.test/","text":"","truncated":false})");
    };
    auto slow = f.call("browser_navigate", {{"tab_id", a}, {"url", "https://endlos.test/"}});
    // Navigate made A the active tab: a read without tab_id is meant for A and waits its turn,
    // also once B is the active tab again.
    auto read_a = f.call("browser_get_text");
    EXPECT_EQ(f.answer("browser_select_tab", {{"tab_id", b}}), "OK");
    EXPECT_EQ(f.answer("browser_get_text", {{"tab_id", b}}),
              "Titel: B\nURL: https://b.test/\n\n\n");
    EXPECT_EQ(f.answer("browser_list_tabs").substr(0, 1), "[");
    EXPECT_EQ(Executor::state(read_a), "WAITING");
    test::FakeWebView* view_a = f.tab_view(0, 0);
    const size_t scripts_a = view_a->scripts.size();

    // The client of the navigation stops waiting (the server's time limit): the read runs, in
    // tab A, and its answer comes.
    slow.close();
    f.pump();
    EXPECT_EQ(view_a->scripts.size(), scripts_a + 1);
    EXPECT_EQ(Executor::state(read_a),
              "ERR:Kein Ergebnis – die Seite blockiert Skripte oder lädt noch.");
    f.pump();
    EXPECT_TRUE(f.app->agent.tab_lines.empty());
}

// The agent's code may give a Promise: it is awaited 10 s at most, and the answer says so.
TEST(AgentTools, RunJsAwaitsAPromiseForTenSecondsAtMost) {
    Executor f;
    test::FakeWebView* view = f.tab_view(0, 0);
    view->user_script_answer = [](const std::string&) -> std::optional<Result<std::string>> {
        return std::nullopt;
    };
    auto rx = f.call("browser_run_js", {{"code", "new Promise(() => {})"}});
    f.pump();
    EXPECT_EQ(Executor::state(rx), "WAITING");
    f.time_passes();
    EXPECT_EQ(Executor::state(rx),
              "ERR:Zeitüberschreitung (10 s) – das Promise hat sich nicht erfüllt oder das Skript "
              "läuft noch.");
    // The script's own answer, when it comes after all, changes nothing; the tab is free.
    for (auto& done : std::exchange(view->hanging_user_scripts, {})) done(std::string("1"));
    f.pump();
    EXPECT_TRUE(f.app->agent.tab_lines.empty());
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

// The engine often reports a title only after the load's finish: the document's own title,
// asked for at the finish, answers at once. An answer that is no string leaves the wait to the
// title event or its time limit.
TEST(AgentTools, NavigateTakesTheTitleFromTheDocumentWhenTheEngineHasNoneYet) {
    struct Case {
        std::optional<std::string> document_title;  // the script's JSON answer; none: an error
        std::string answer;                          // WAITING: still waiting
    };
    const Case cases[] = {
        {R"("Seite A")", "Seite A"},
        {R"("")", ""},  // a page without a title answers at once too
        {"null", "WAITING"},
        {R"({"title":"falsch"})", "WAITING"},
        {std::nullopt, "WAITING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document_title.value_or("error"));
        Executor f;
        const uint64_t a = f.tab_id(0, 0);
        test::FakeWebView* view = f.tab_view(0, 0);
        ASSERT_TRUE(view);
        view->script_answer = [&](const std::string& script) -> Result<std::string> {
            if (script != "document.title") return std::string("null");
            if (!c.document_title) return make_error("kaputt");
            return *c.document_title;
        };
        auto rx = f.call("browser_navigate", {{"url", "https://x.test/"}});
        view->load_started("https://x.test/");
        view->load_finished();
        f.pump();
        const std::string expected =
            c.answer == "WAITING"
                ? c.answer
                : "Geladen (Tab " + std::to_string(a) + "): " + c.answer + " – https://x.test/";
        EXPECT_EQ(Executor::state(rx), expected);
        EXPECT_EQ(view->isolated_scripts.back(), "document.title");
    }
}

// The wait for a title that comes after the finish ends for its own load only: when it ends,
// the next load's answer may be waiting for its own title.
TEST(AgentTools, TheEndOfATitleWaitAnswersOnlyItsOwnLoad) {
    Executor f;
    const uint64_t a = f.tab_id(0, 0);
    test::FakeWebView* view = f.tab_view(0, 0);
    ASSERT_TRUE(view);
    view->hold_scripts = true;  // the document's title is slow to come
    f.time_passes();
    auto first = f.call("browser_navigate", {{"url", "https://x.test/"}});
    view->load_started("https://x.test/");
    view->title_text = "";
    view->load_finished();
    f.pump();
    view->title_changed("Eins");
    f.pump();
    EXPECT_EQ(Executor::state(first),
              "Geladen (Tab " + std::to_string(a) + "): Eins – https://x.test/");
    const size_t first_wait = f.platform.fake_loop().later_pending();
    ASSERT_GE(first_wait, 1u);

    auto second = f.call("browser_navigate", {{"url", "https://y.test/"}});
    view->load_started("https://y.test/");
    view->title_text = "";
    view->load_finished();
    f.pump();
    // The first load's wait ends now.
    f.platform.fake_loop().run_later_first(first_wait);
    f.pump();
    EXPECT_EQ(Executor::state(second), "WAITING");
    view->title_changed("Zwei");
    f.pump();
    EXPECT_EQ(Executor::state(second),
              "Geladen (Tab " + std::to_string(a) + "): Zwei – https://y.test/");
}

// The load the tool asked for answers it; the finish of the load it replaced does not, and the
// title comes from the engine even when its event is still on the way.
TEST(AgentTools, NavigateAnswersOnlyItsOwnLoadOrAChangeWithinTheDocument) {
    Executor f;
    const uint64_t a = f.tab_id(0, 0);
    test::FakeWebView* view = f.tab_view(0, 0);
    ASSERT_TRUE(view);
    view->load_started("https://a.test/langsam");  // the page the user opened is still loading
    f.pump();
    auto rx = f.call("browser_navigate", {{"url", "https://x.test/"}});
    view->load_finished();  // the replaced load ends
    f.pump();
    EXPECT_EQ(Executor::state(rx), "WAITING");
    view->load_started("https://x.test/");
    view->title_text = "Neu";  // the title event has not arrived yet
    view->load_finished();
    f.pump();
    EXPECT_EQ(Executor::state(rx),
              "Geladen (Tab " + std::to_string(a) + "): Neu – https://x.test/");

    // A fragment begins no load; the changed URL answers.
    auto frag = f.call("browser_navigate", {{"url", "https://x.test/#teil"}});
    EXPECT_EQ(Executor::state(frag), "WAITING");
    view->same_document("https://x.test/#teil");
    f.pump();
    EXPECT_EQ(Executor::state(frag),
              "Geladen (Tab " + std::to_string(a) + "): Neu – https://x.test/#teil");
    EXPECT_EQ(f.app->workspaces[0].tabs[0].url, "https://x.test/#teil");
}

// While a dialog shows, the page's scripts stand still: the calls in the page are answered at
// once with the dialog's text. The tools that leave or close the page close the dialog first,
// say so, and go on.
TEST(AgentTools, ADialogAnswersReadsAtOnceAndIsClosedByTheToolsThatLeaveThePage) {
    Executor f;
    const uint64_t a = f.tab_id(0, 0);
    test::FakeWebView* view = f.tab_view(0, 0);
    ASSERT_TRUE(view);
    // A script that opens a dialog hangs in the engine until the user answers it.
    view->user_script_answer = [](const std::string&) -> std::optional<Result<std::string>> {
        return std::nullopt;
    };
    const size_t loads = view->loads.size();
    auto js = f.call("browser_run_js", {{"code", "alert('Wirklich?')"}});
    // Its turn comes after the script's.
    auto nav = f.call("browser_navigate", {{"url", "https://x.test/"}});
    EXPECT_EQ(Executor::state(js), "WAITING");
    EXPECT_EQ(view->loads.size(), loads);
    view->dialog(true, "Wirklich?");
    f.pump();
    const std::string dialog = "ERR:Die Seite zeigt einen Dialog: „Wirklich?“";
    EXPECT_EQ(Executor::state(js), dialog);
    EXPECT_EQ(view->dialogs_dismissed, 1);
    EXPECT_EQ(view->loads.back(), "https://x.test/");
    view->load_started("https://x.test/");
    view->title_text = "X";
    view->load_finished();
    f.pump();
    const std::string loaded = "Geladen (Tab " + std::to_string(a) + "): X – https://x.test/";
    EXPECT_EQ(Executor::state(nav), "Dialog „Wirklich?“ geschlossen. " + loaded);

    // Reads and actions in the page are answered at once while the dialog stands.
    view->dialog(true, "Nochmal?");
    f.pump();
    const std::string again = "ERR:Die Seite zeigt einen Dialog: „Nochmal?“";
    for (const char* tool : {"browser_get_text", "browser_screenshot", "browser_click"}) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(f.answer(tool, {{"text", "x"}}), again);
    }
    EXPECT_EQ(view->dialogs_dismissed, 1);
    EXPECT_EQ(f.answer("browser_history", {{"action", "reload"}}),
              "Dialog „Nochmal?“ geschlossen. reload ausgeführt – mit browser_get_text das "
              "Ergebnis prüfen");
    EXPECT_EQ(view->dialogs_dismissed, 2);
    f.pump();
    EXPECT_EQ(f.answer("browser_get_text"),
              "ERR:Kein Ergebnis – die Seite blockiert Skripte oder lädt noch.");

    // A dialog that opens while the agent's navigation waits (the question whether to leave)
    // is closed, and the navigation goes on.
    auto leave = f.call("browser_navigate", {{"url", "https://y.test/"}});
    view->dialog(true, "Seite verlassen?");
    f.pump();
    EXPECT_EQ(view->dialogs_dismissed, 3);
    EXPECT_EQ(Executor::state(leave), "WAITING");
    view->load_started("https://y.test/");
    view->title_text = "Y";
    view->load_finished();
    f.pump();
    EXPECT_EQ(Executor::state(leave), "Dialog „Seite verlassen?“ geschlossen. Geladen (Tab " +
                                          std::to_string(a) + "): Y – https://y.test/");

    // A page that raises one dialog after the other while the navigation waits: each is
    // closed, and the answer names the first few only.
    auto flood = f.call("browser_navigate", {{"url", "https://z.test/"}});
    const int before = view->dialogs_dismissed;
    for (int i = 0; i < 200; ++i) {
        view->dialog(true, std::string(300, 'x'));
        f.pump();
    }
    EXPECT_EQ(view->dialogs_dismissed, before + 200);
    view->load_started("https://z.test/");
    view->load_finished();
    f.pump();
    const std::string flooded = Executor::state(flood);
    EXPECT_NE(flooded.find("geschlossen. Geladen (Tab "), std::string::npos);
    EXPECT_LT(flooded.size(), 2000u);

    // Closing the tab closes its dialog first.
    view->dialog(true, "Bleiben?");
    f.pump();
    EXPECT_EQ(f.answer("browser_close_tab", {{"tab_id", a}}), "Dialog „Bleiben?“ geschlossen. OK");
    EXPECT_FALSE(find_tab(*f.app, a));
}

TEST(AgentTools, AnEndedOrUnresponsiveProcessAnswersAtOnceAndNavigateStartsAfresh) {
    Executor f;
    const uint64_t a = f.tab_id(0, 0);
    test::FakeWebView* view = f.tab_view(0, 0);
    ASSERT_TRUE(view);
    const std::string crashed =
        "ERR:Die Seite ist abgestürzt – mit browser_navigate oder neu laden erneut öffnen";
    const std::string stuck =
        "ERR:Die Seite reagiert nicht – mit browser_navigate oder neu laden neu starten";

    auto waiting = f.call("browser_navigate", {{"url", "https://x.test/"}});
    view->web_process(platform::WebProcessState::Ended);
    f.pump();
    EXPECT_EQ(Executor::state(waiting), crashed);
    EXPECT_FALSE(f.app->workspaces[0].tabs[0].loading);
    EXPECT_EQ(f.answer("browser_get_text"), crashed);
    EXPECT_EQ(f.answer("browser_screenshot"), crashed);
    const Json listed = parse_json(f.answer("browser_list_tabs")).value();
    EXPECT_EQ(listed[0]["tabs"][0]["loaded"], false);
    // A new load runs in a new process.
    auto again = f.call("browser_navigate", {{"tab_id", a}, {"url", "https://y.test/"}});
    view->load_started("https://y.test/");
    view->load_finished();
    f.pump();
    // The page has no title yet: the answer waits for it, a moment at most.
    EXPECT_EQ(Executor::state(again), "WAITING");
    view->title_changed("Y");
    f.pump();
    EXPECT_EQ(Executor::state(again),
              "Geladen (Tab " + std::to_string(a) + "): Y – https://y.test/");
    EXPECT_EQ(view->processes_ended, 0);

    view->web_process(platform::WebProcessState::Unresponsive);
    f.pump();
    EXPECT_EQ(f.answer("browser_run_js", {{"code", "1"}}), stuck);
    // Navigate and reload end the process that does not answer, then load.
    auto fresh = f.call("browser_navigate", {{"url", "https://z.test/"}});
    EXPECT_EQ(view->processes_ended, 1);
    EXPECT_EQ(view->loads.back(), "https://z.test/");
    view->load_started("https://z.test/");
    f.pump();
    EXPECT_EQ(f.answer("browser_get_text"),
              "ERR:Kein Ergebnis – die Seite blockiert Skripte oder lädt noch.");
    view->web_process(platform::WebProcessState::Unresponsive);
    f.pump();
    const int reloads = view->reloads;
    f.answer("browser_history", {{"action", "reload"}});
    EXPECT_EQ(view->processes_ended, 2);
    EXPECT_EQ(view->reloads, reloads + 1);
    // The navigation still loading when the process stopped answering hears it at once.
    EXPECT_EQ(Executor::state(fresh), stuck);
    view->web_process(platform::WebProcessState::Responsive);
    f.pump();
    EXPECT_EQ(f.answer("browser_get_text"),
              "ERR:Kein Ergebnis – die Seite blockiert Skripte oder lädt noch.");
}

// A click or a submit that begins a navigation answers once the new page is there, at most
// after the bound; one that begins none answers as soon as the engine has had its say.
TEST(AgentTools, ClickAndSubmitWaitOnlyForTheNavigationTheyStart) {
    Executor f;
    test::FakeWebView* view = f.tab_view(0, 0);
    ASSERT_TRUE(view);
    view->load_started("https://a.test/");
    view->load_finished();
    f.pump();
    const std::string clicked = R"({"clicked":"a: Weiter","ok":true})";
    // What the page does while the click's script runs, and in the task after it.
    std::function<void()> in_script, on_round_trip;
    view->script_answer = [&](const std::string&) -> Result<std::string> {
        if (in_script) in_script();
        view->page_tasks = on_round_trip;
        return json_quote(R"({"ok":true,"clicked":"a: Weiter"})");
    };

    // No navigation: the answer comes once the page has run its next tasks, without any time
    // passing.
    auto none = f.call("browser_click", {{"text", "Weiter"}});
    f.pump();
    EXPECT_EQ(Executor::state(none), clicked);
    EXPECT_EQ(view->page_task_waits, 1);

    struct Case {
        const char* name;
        bool decided_in_script;  // a link: the engine decides while the script runs
        bool load_begins;
        bool load_finishes;
        bool same_document;
        bool time_passes;
        std::string answer;
    };
    const std::string loading =
        R"({"clicked":"a: Weiter","loading":"Die Seite lädt nach 10 s noch – mit browser_get_text später prüfen.","ok":true})";
    const Case cases[] = {
        {"link", true, true, true, false, false, clicked},
        {"form submitted in a task of its own", false, true, true, false, false, clicked},
        {"load that never finishes", true, true, false, false, true, loading},
        {"navigation in a frame: no load of the page", true, false, false, false, true, clicked},
        {"link to a place in the same document", true, false, false, true, false, clicked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decide = [&] { view->navigation_decided(); };
        in_script = c.decided_in_script ? std::function<void()>(decide) : nullptr;
        on_round_trip = c.decided_in_script ? nullptr : std::function<void()>(decide);
        auto rx =
            c.decided_in_script
                ? f.call("browser_click", {{"text", "Weiter"}})
                : f.call("browser_type", {{"selector", "q"}, {"text", "x"}, {"submit", true}});
        f.pump();
        EXPECT_EQ(Executor::state(rx), "WAITING");
        if (c.load_begins) view->load_started("https://a.test/weiter");
        if (c.same_document) view->same_document("https://a.test/#unten");
        f.pump();
        if (c.load_finishes) {
            EXPECT_EQ(Executor::state(rx), "WAITING");
            view->load_finished();
            f.pump();
        }
        if (c.time_passes) {
            EXPECT_EQ(Executor::state(rx), "WAITING");
            f.time_passes();
        }
        EXPECT_EQ(Executor::state(rx), c.answer);
        if (view->loading) {
            view->load_finished();
            f.pump();
        }
        EXPECT_TRUE(f.app->agent.load_waiters.empty());
    }

    // A page that the click set busy never runs its next tasks: the click answers anyway.
    in_script = on_round_trip = nullptr;
    view->hold_scripts = true;
    auto busy = f.call("browser_click", {{"text", "Weiter"}});
    ASSERT_EQ(view->held_scripts.size(), 1u);
    std::exchange(view->held_scripts, {})[0](json_quote(R"({"ok":true,"clicked":"a: Weiter"})"));
    f.pump();
    ASSERT_EQ(view->held_scripts.size(), 1u);  // the wait for the page's tasks
    EXPECT_EQ(Executor::state(busy), "WAITING");
    f.time_passes();
    EXPECT_EQ(Executor::state(busy), clicked);
    view->hold_scripts = false;
    view->held_scripts.clear();

    // Typing without submit does not wait.
    EXPECT_EQ(f.answer("browser_type", {{"selector", "q"}, {"text", "x"}}), clicked);
    EXPECT_TRUE(f.app->agent.load_waiters.empty());
}

TEST(AgentTools, AScreenshotOfANeverShownTabWaitsForItsFirstLoad) {
    Executor f;
    const uint64_t c = f.tab_id(1, 0);
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0,
                                      0,    'I', 'H', 'D', 'R',  0,    0,    0,    0, 0, 0,
                                      0,    0,   'I', 'E', 'N',  'D',  0,    0,    0, 0};
    auto rx = f.call("browser_screenshot", {{"tab_id", c}});
    test::FakeWebView* view = f.tab_view(1, 0);
    ASSERT_TRUE(view);
    view->capture_answer = [&] { return Result<std::vector<uint8_t>>(png); };
    EXPECT_EQ(Executor::state(rx), "WAITING");
    view->load_started("https://c.test/");
    view->load_finished();
    f.pump();
    f.time_passes();
    auto r = Executor::now(rx);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->items()[0]["type"], "image");
}

TEST(AgentTools, TheChromeComesBackWhenItsProcessEnds) {
    Executor f;
    test::FakeWebView& ui = f.ui();
    test::FakeWebView* menu = f.platform.view_for("tirvo://app/menu.html");
    ASSERT_TRUE(menu);
    // Both pages share one process: each view reports its end and is built again once.
    ui.web_process(platform::WebProcessState::Ended);
    menu->web_process(platform::WebProcessState::Ended);
    f.pump();
    EXPECT_EQ(ui.reloads, 1);
    EXPECT_EQ(menu->reloads, 1);
    EXPECT_FALSE(menu->is_visible());
    // Once the page is ready again it receives the whole state.
    f.take_ui_scripts();
    f.command(R"({"cmd":"ready"})");
    bool pushed = false;
    for (const std::string& s : f.take_ui_scripts()) pushed |= s.find("tirvo.") == 0;
    EXPECT_TRUE(pushed);
}

// The engine notices a stuck page only on the user's input; a tool's script that goes
// unanswered marks the tab itself, until the page answers again.
TEST(AgentTools, AnUnansweredScriptMarksTheTabUnresponsiveUntilThePageAnswers) {
    Executor f;
    test::FakeWebView* view = f.tab_view(0, 0);
    ASSERT_TRUE(view);
    view->hold_scripts = true;
    auto rx = f.call("browser_get_text");
    f.pump();
    EXPECT_EQ(Executor::state(rx), "WAITING");
    f.time_passes();
    const std::string stuck =
        "ERR:Die Seite reagiert nicht – mit browser_navigate oder neu laden neu starten";
    EXPECT_EQ(Executor::state(rx), stuck);
    EXPECT_EQ(f.answer("browser_get_links"), stuck);
    // The page answers after all: the tab runs again.
    view->hold_scripts = false;
    for (auto& done : view->held_scripts) done(std::string("null"));
    view->held_scripts.clear();
    f.pump();
    EXPECT_EQ(f.answer("browser_get_text"),
              "ERR:Kein Ergebnis – die Seite blockiert Skripte oder lädt noch.");
}

}  // namespace
}  // namespace tirvo
