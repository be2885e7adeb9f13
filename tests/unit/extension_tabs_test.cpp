// The shell's side of chrome.tabs and of the extension badges on the fake platform: the tab
// lists the profile is told, the tab calls answered later on the loop, and the badges in the
// extension list of the UI state.

#include "main/extension_tabs.h"
#include "main/extension_commands.h"
#include "main/tabs.h"
#include "support/shell_fixture.h"
#include "util/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

namespace tirvo {
namespace {

using test::FakeExtensionProfile;

// Two web tabs in the first workspace, one in the second; the first is shown.
struct Tabs : test::ShellFixture {
    Tabs() {
        AppState s = default_app_state();
        s.workspaces.resize(1);
        s.workspaces[0].tabs = {{"https://a.test/", "A"}, {"https://b.test/", "B"}};
        WorkspaceSave second;
        second.id = 77;
        second.name = "Zwei";
        second.tabs = {{"https://c.test/", "C"}};
        s.workspaces.push_back(second);
        save(s);
        start();
        // Any event of the loop links the profile once a tab has a view.
        app->proxy.post(AgentStep{});
        handle_posted();
    }
    FakeExtensionProfile& profile() {
        return static_cast<test::FakeContext&>(*app->chrome.tab_context).extension_profile;
    }
    const std::vector<platform::ExtensionTab>& told() { return profile().told_tabs.back(); }
    uint64_t id(size_t w, size_t t) const { return app->workspaces[w].tabs[t].id; }
};

TEST(ExtensionTabs, TheProfileIsLinkedAndToldEveryTabOnceItChanges) {
    Tabs f;
    ASSERT_NE(f.profile().browser, nullptr);
    ASSERT_EQ(f.profile().told_tabs.size(), 1u);
    const auto& tabs = f.told();
    ASSERT_EQ(tabs.size(), 3u);
    EXPECT_EQ(tabs[0].id, f.id(0, 0));
    EXPECT_EQ(tabs[0].url, "https://a.test/");
    EXPECT_TRUE(tabs[0].active);
    EXPECT_EQ(tabs[0].view, f.view_of(f.app->workspaces[0].tabs[0].id));
    EXPECT_EQ(tabs[1].index, 1u);
    EXPECT_FALSE(tabs[1].active);
    // The second workspace's tab follows in the same window.
    EXPECT_EQ(tabs[2].index, 2u);
    EXPECT_EQ(tabs[2].url, "https://c.test/");

    // An event that changes nothing tells nothing.
    f.app->proxy.post(AgentStep{});
    f.handle_posted();
    EXPECT_EQ(f.profile().told_tabs.size(), 1u);

    // A new title and a selection are told.
    f.tab_view(0, 0)->title_changed("Neuer Titel");
    f.handle_posted();
    ASSERT_EQ(f.profile().told_tabs.size(), 2u);
    EXPECT_EQ(f.told()[0].title, "Neuer Titel");
    f.app->proxy.post(AgentStep{[&](App& a) { select_tab(a, f.id(0, 1)); }});
    f.handle_posted();
    EXPECT_FALSE(f.told()[0].active);
    EXPECT_TRUE(f.told()[1].active);
}

TEST(ExtensionTabs, CreateUpdateAndRemoveAnswerLaterOnTheLoop) {
    Tabs f;
    platform::ExtensionBrowser& browser = *f.profile().browser;
    std::optional<Result<platform::ExtensionTab>> created;
    browser.create_tab("https://neu.test/", true, [&](auto r) { created = std::move(r); });
    EXPECT_FALSE(created) << "answered inside the call";
    f.handle_posted();
    ASSERT_TRUE(created && created->ok());
    const uint64_t id = (*created)->id;
    EXPECT_TRUE((*created)->active);
    EXPECT_EQ((*created)->url, "https://neu.test/");
    EXPECT_EQ(active_tab(*f.app)->id, id);
    // Placed next to the tab that was shown.
    EXPECT_EQ(f.app->workspaces[0].tabs[1].id, id);
    EXPECT_EQ(f.told()[1].id, id);

    // Not active: the shown tab stays shown.
    std::optional<Result<platform::ExtensionTab>> hidden;
    browser.create_tab("", false, [&](auto r) { hidden = std::move(r); });
    f.handle_posted();
    ASSERT_TRUE(hidden && hidden->ok());
    EXPECT_FALSE((*hidden)->active);
    EXPECT_EQ((*hidden)->url, newtab_url());
    EXPECT_EQ(active_tab(*f.app)->id, id);

    // Update: a new address for a tab that is not shown, then shown.
    const uint64_t first = f.id(0, 0);
    std::optional<Result<platform::ExtensionTab>> updated;
    browser.update_tab(first, std::string("https://anders.test/"), false,
                       [&](auto r) { updated = std::move(r); });
    f.handle_posted();
    ASSERT_TRUE(updated && updated->ok());
    EXPECT_EQ((*updated)->url, "https://anders.test/");
    EXPECT_TRUE((*updated)->loading);
    EXPECT_EQ(f.tab_view(0, 0)->url, "https://anders.test/");
    EXPECT_EQ(active_tab(*f.app)->id, id);
    updated.reset();
    browser.update_tab(first, std::nullopt, true, [&](auto r) { updated = std::move(r); });
    f.handle_posted();
    EXPECT_TRUE(updated && updated->ok() && (*updated)->active);
    EXPECT_EQ(active_tab(*f.app)->id, first);

    // Remove: an unknown id fails the whole call and closes nothing.
    const size_t before = f.app->workspaces[0].tabs.size();
    std::optional<Result<void>> removed;
    browser.remove_tabs({id, 999999}, [&](auto r) { removed = std::move(r); });
    f.handle_posted();
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->ok());
    EXPECT_NE(removed->error().find("999999"), std::string::npos);
    EXPECT_EQ(f.app->workspaces[0].tabs.size(), before);
    removed.reset();
    browser.remove_tabs({id}, [&](auto r) { removed = std::move(r); });
    f.handle_posted();
    EXPECT_TRUE(removed && removed->ok());
    EXPECT_FALSE(find_tab(*f.app, id));
    for (const auto& t : f.told()) EXPECT_NE(t.id, id);

    std::optional<Result<platform::ExtensionTab>> missing;
    browser.update_tab(id, std::nullopt, true, [&](auto r) { missing = std::move(r); });
    f.handle_posted();
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->ok());
}

TEST(ExtensionTabs, ABadgeShowsInTheExtensionListOfItsLoadedExtension) {
    Tabs f;
    extensions::ExtensionInfo info;
    info.id = "zaehler";
    info.name = "Zähler";
    info.enabled = true;
    f.app->installed_extensions = {info};
    f.app->engine_extensions =
        std::vector<platform::EngineExtension>{{"aaaabbbbccccddddeeeeffffgggghhhh", "Zähler"}};
    EXPECT_TRUE(extension_list_json(*f.app)[0]["badge"].is_null());

    f.take_ui_scripts();
    f.profile().browser->badge_changed("aaaabbbbccccddddeeeeffffgggghhhh", {"3", "#d00000", "", "", ""});
    f.handle_posted();
    const Json badge = extension_list_json(*f.app)[0]["badge"];
    EXPECT_EQ(badge, (Json{{"text", "3"}, {"color", "#d00000"}, {"textColor", ""}}));
    // The page hears of it with the next push of the state.
    bool pushed = false;
    for (const auto& s : f.take_ui_scripts()) pushed |= s.find("#d00000") != std::string::npos;
    EXPECT_TRUE(pushed);

    // An empty text shows no badge; another extension's badge is not this one's.
    f.profile().browser->badge_changed("aaaabbbbccccddddeeeeffffgggghhhh", {"", "#d00000", "", "", ""});
    f.profile().browser->badge_changed("pppppppppppppppppppppppppppppppp", {"9", "red", "", "", ""});
    f.handle_posted();
    EXPECT_TRUE(extension_list_json(*f.app)[0]["badge"].is_null());
}

}  // namespace
}  // namespace tirvo

namespace tirvo {
namespace {

// A storage write that failed in the extension host reaches the user as the toast of every
// failed save, once while the failures last, and again after the area was written once.
TEST(ExtensionTabs, AFailedStorageWriteIsToldOncePerEpisode) {
    Tabs f;
    ASSERT_NE(f.profile().browser, nullptr);
    f.app->ui_ready = true;
    const std::string toast = "tirvo.toast(\"Änderungen konnten nicht gespeichert werden: No space "
                              "left on device (os error 28)\")";
    auto toasts = [&] {
        f.handle_posted();
        const std::vector<std::string> scripts = f.take_ui_scripts();
        return std::count(scripts.begin(), scripts.end(), toast);
    };
    f.take_ui_scripts();
    platform::ExtensionBrowser& browser = *f.profile().browser;
    browser.storage_failed("abc/local", "No space left on device (os error 28)");
    browser.storage_failed("abc/local", "No space left on device (os error 28)");
    EXPECT_EQ(toasts(), 1);
    browser.storage_saved("abc/local");
    EXPECT_EQ(toasts(), 0);
    browser.storage_failed("abc/local", "No space left on device (os error 28)");
    EXPECT_EQ(toasts(), 1);
}

// Three tabs in the first workspace (B shown), two in the second (E shown): in the window
// A0 B1 C2 | D3 E4. tabs.move keeps every tab in its workspace, places it as Chrome would in
// the window, keeps the shown tabs, and names each step's indices in the window.
TEST(ExtensionTabs, MovesStayInTheirWorkspaceAndKeepTheShownTabs) {
    struct Case {
        std::string tabs;  // letters moved, in order
        int64_t index;
        std::string after;   // both workspaces' tabs, "|" between them
        std::string steps;   // "letter from>to", one per tab moved
    };
    const Case cases[] = {
        {"A", 2, "BCA|DE", "A0>2"},
        {"C", 0, "CAB|DE", "C2>0"},
        {"A", -1, "BCA|DE", "A0>2"},   // the end of its own workspace
        {"A", 3, "BCA|DE", "A0>2"},    // an index in the next workspace: its end
        {"A", 99, "BCA|DE", "A0>2"},
        {"E", 1, "ABC|ED", "E4>3"},    // an index in the workspace before: its start
        {"D", 0, "ABC|DE", "D3>3"},    // already there: no change
        {"E", -1, "ABC|DE", "E4>4"},
        {"AB", 0, "ABC|DE", "A0>0 B1>1"},
        {"CA", 0, "CAB|DE", "C2>0 A1>1"},  // each further tab behind the one before
        {"AB", 1, "ACB|DE", "A0>1 B0>2"},  // Chrome's order: A to 1, then B to 2
        {"AD", 1, "BAC|DE", "A0>1 D3>3"},
        {"AA", 0, "BAC|DE", "A0>0 A0>1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tabs + " to " + std::to_string(c.index));
        test::ShellFixture f;
        AppState s = default_app_state();
        s.workspaces.resize(1);
        s.workspaces[0].tabs = {{"https://a.test/", "A"}, {"https://b.test/", "B"},
                                {"https://c.test/", "C"}};
        s.workspaces[0].active_tab = 1;
        WorkspaceSave second;
        second.id = 77;
        second.name = "Zwei";
        second.tabs = {{"https://d.test/", "D"}, {"https://e.test/", "E"}};
        second.active_tab = 1;
        s.workspaces.push_back(second);
        f.save(s);
        f.start();
        f.app->proxy.post(AgentStep{});
        f.handle_posted();
        auto letter_of = [&](uint64_t id) {
            for (const auto& ws : f.app->workspaces)
                for (const auto& t : ws.tabs)
                    if (t.id == id) return t.title;
            return std::string("?");
        };
        std::map<char, uint64_t> ids;
        for (const auto& ws : f.app->workspaces)
            for (const auto& t : ws.tabs) ids[t.title[0]] = t.id;
        std::vector<uint64_t> moved;
        for (char l : c.tabs) moved.push_back(ids[l]);

        std::optional<Result<std::vector<platform::ExtensionBrowser::MovedTab>>> answer;
        static_cast<test::FakeContext&>(*f.app->chrome.tab_context)
            .extension_profile.browser->move_tabs(moved, c.index,
                                                  [&](auto r) { answer = std::move(r); });
        EXPECT_FALSE(answer) << "answered inside the call";
        f.handle_posted();
        ASSERT_TRUE(answer && answer->ok());

        std::string after, steps;
        for (size_t w = 0; w < f.app->workspaces.size(); ++w) {
            if (w) after += '|';
            for (const auto& t : f.app->workspaces[w].tabs) after += t.title;
        }
        for (const auto& m : **answer) {
            if (!steps.empty()) steps += ' ';
            steps += letter_of(m.tab.id) + std::to_string(m.from) + ">" + std::to_string(m.to);
        }
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(steps, c.steps);
        // The answer's tabs carry where they stand now; the profile hears the new order.
        const auto& told = static_cast<test::FakeContext&>(*f.app->chrome.tab_context)
                               .extension_profile.told_tabs.back();
        for (const auto& m : **answer) {
            auto it = std::find_if(told.begin(), told.end(),
                                   [&](const auto& t) { return t.id == m.tab.id; });
            ASSERT_NE(it, told.end());
            EXPECT_EQ(it->index, m.tab.index);
        }
        EXPECT_EQ(f.app->workspaces[0].tabs[f.app->workspaces[0].active].title, "B");
        EXPECT_EQ(f.app->workspaces[1].tabs[f.app->workspaces[1].active].title, "E");
        EXPECT_EQ(active_tab(*f.app)->title, "B");
        // The state file holds the new order.
        ASSERT_TRUE(f.finish_state_writes());
        auto saved = f.saved();
        ASSERT_TRUE(saved);
        std::string stored;
        for (size_t w = 0; w < saved->workspaces.size(); ++w) {
            if (w) stored += '|';
            for (const auto& t : saved->workspaces[w].tabs) stored += t.title;
        }
        EXPECT_EQ(stored, c.after);
    }
}

TEST(ExtensionTabs, AMoveWithAnUnknownTabMovesNothing) {
    Tabs f;
    const uint64_t a = f.id(0, 0);
    std::optional<Result<std::vector<platform::ExtensionBrowser::MovedTab>>> answer;
    f.profile().browser->move_tabs({a, 999999}, 1, [&](auto r) { answer = std::move(r); });
    f.handle_posted();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_NE(answer->error().find("999999"), std::string::npos);
    EXPECT_EQ(f.id(0, 0), a);
}

}  // namespace
}  // namespace tirvo
