// The model halves of the tab and workspace operations, on the browser's data alone: no
// platform, no view.

#include "main/tab_model.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <set>

namespace tirvo {
namespace {

using namespace model;

// A model whose workspaces hold the given numbers of tabs, each with a fresh id.
BrowserModel model_with(std::vector<size_t> tab_counts, size_t active_workspace = 0,
                        std::vector<size_t> active_tabs = {}) {
    // Workspaces and tabs draw their ids from the same counter, so no tab shares an id with a
    // workspace. The active indexes are taken over unchecked; the caller must give valid ones.
    BrowserModel m;
    for (size_t w = 0; w < tab_counts.size(); ++w) {
        Workspace ws;
        ws.id = take_id(m);
        for (size_t t = 0; t < tab_counts[w]; ++t) {
            Tab tab;
            tab.id = take_id(m);
            tab.url = "https://t" + std::to_string(tab.id) + ".test/";
            ws.tabs.push_back(std::move(tab));
        }
        // Workspaces without an entry in active_tabs start at index 0, and so does a workspace
        // without tabs.
        ws.active = w < active_tabs.size() ? active_tabs[w] : 0;
        m.workspaces.push_back(std::move(ws));
    }
    m.active_workspace = active_workspace;
    return m;
}

// Takes an id but does not insert the tab; the test passes it on to insert_tab.
Tab fresh_tab(BrowserModel& m) {
    Tab tab;
    tab.id = take_id(m);
    return tab;
}

TEST(TabModel, CycleTargetWrapsRound) {
    struct Case {
        size_t count, active;
        int64_t delta;
        size_t expected;
    };
    // The step is reduced by the number of tabs before it is added. 3000000001 leaves 1 for three
    // tabs, so 1 becomes 2. INT64_MIN leaves 0 for four tabs; for three it leaves -2, which is 1
    // step forward. Turning its sign or adding it unreduced would overflow.
    const Case cases[] = {
        {3, 0, -1, 2},        {3, 2, 1, 0},         {3, 1, 0, 1},         {3, 1, 3000000001, 2},
        {4, 0, INT64_MIN, 0}, {3, 0, INT64_MIN, 1}, {1, 0, INT64_MAX, 0},
    };
    for (const auto& c : cases) {
        BrowserModel m = model_with({c.count}, 0, {c.active});
        auto target = cycle_target(m, c.delta);
        ASSERT_TRUE(target) << c.delta;
        EXPECT_EQ(*target, m.workspaces[0].tabs[c.expected].id) << c.delta;
    }
    // Without tabs there is nothing to divide by and no target.
    BrowserModel empty = model_with({0});
    EXPECT_FALSE(cycle_target(empty, 1));
}

TEST(TabModel, InsertGoesBehindTheActiveTabAndBecomesActive) {
    struct Case {
        size_t count, active, expected;
    };
    // The last row is the empty workspace: its active index is 0 too, yet the tab goes to 0 and
    // not behind it to 1.
    for (const auto& c : {Case{3, 2, 3}, Case{3, 0, 1}, Case{0, 0, 0}}) {
        BrowserModel m = model_with({c.count}, 0, {c.active});
        Tab tab = fresh_tab(m);
        // Kept before the move, as the tab belongs to the model afterwards.
        const uint64_t id = tab.id;
        EXPECT_EQ(insert_tab(m, std::move(tab)), c.expected);
        EXPECT_EQ(m.workspaces[0].active, c.expected);
        EXPECT_EQ(m.workspaces[0].tabs[c.expected].id, id);
    }
}

TEST(TabModel, RemoveKeepsTheActiveIndexAndTellsAnEmptiedWorkspace) {
    struct Case {
        const char* what;
        std::vector<size_t> counts;
        size_t active_ws, active_tab;
        size_t ws, tab;  // the tab removed
        size_t expected_active;
        bool emptied;
    };
    // With tab 2 active, removing tab 0 gives 1, so the same tab stays active; removing tab 2
    // itself also gives 1, because 2 would be past the end. An emptied workspace keeps index 0. It
    // is reported just when it is the active one, which must be given a new tab; another may stay
    // empty.
    const Case cases[] = {
        {"before the active one", {3}, 0, 2, 0, 0, 1, false},
        {"the active last one", {3}, 0, 2, 0, 2, 1, false},
        {"after the active one", {3}, 0, 0, 0, 2, 0, false},
        {"the only tab of the active workspace", {1, 1}, 0, 0, 0, 0, 0, true},
        {"the only tab of another workspace", {1, 1}, 0, 0, 1, 0, 0, false},
    };
    for (const auto& c : cases) {
        // active_tab belongs to workspace 0. The second entry goes unused in the rows with a
        // single workspace.
        BrowserModel m = model_with(c.counts, c.active_ws, {c.active_tab, 0});
        const uint64_t id = m.workspaces[c.ws].tabs[c.tab].id;
        auto removed = remove_tab(m, id);
        ASSERT_TRUE(removed) << c.what;
        EXPECT_EQ(removed->workspace, c.ws) << c.what;
        EXPECT_EQ(removed->index, c.tab) << c.what;
        EXPECT_EQ(removed->active_workspace_emptied, c.emptied) << c.what;
        EXPECT_FALSE(removed->was_fullscreen) << c.what;
        EXPECT_EQ(m.workspaces[c.ws].active, c.expected_active) << c.what;
        EXPECT_FALSE(find_tab(m, id)) << c.what;
    }
    BrowserModel m = model_with({2});
    m.fullscreen_tab = m.workspaces[0].tabs[1].id;
    EXPECT_TRUE(remove_tab(m, *m.fullscreen_tab)->was_fullscreen);
    // An id that no tab has yields no report.
    EXPECT_FALSE(remove_tab(m, 999));
}

TEST(TabModel, MoveToAnotherWorkspace) {
    // The source's active index stays on a tab; a tab goes to the target's end.
    BrowserModel m = model_with({3, 1}, 0, {2, 0});
    const uint64_t last = m.workspaces[0].tabs[2].id;
    // Three tabs with the last one active: it leaves, and the source's index falls from 2 to 1.
    auto moved = move_tab(m, last, 1);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->source_active_emptied);
    EXPECT_EQ(m.workspaces[0].active, 1u);
    EXPECT_EQ(m.workspaces[1].tabs.back().id, last);
    // The target goes on showing its own tab; a move does not select the tab that arrives.
    EXPECT_EQ(m.workspaces[1].active, 0u);
    // Refused: its own workspace, no such workspace, no such tab.
    EXPECT_FALSE(move_tab(m, last, 1));
    EXPECT_FALSE(move_tab(m, last, 2));
    EXPECT_FALSE(move_tab(m, 999, 0));
    // The last tab of the active workspace empties it; of another one, not.
    BrowserModel one = model_with({1, 1});
    EXPECT_TRUE(move_tab(one, one.workspaces[0].tabs[0].id, 1)->source_active_emptied);
    BrowserModel other = model_with({1, 1});
    EXPECT_FALSE(move_tab(other, other.workspaces[1].tabs[0].id, 0)->source_active_emptied);
}

TEST(TabModel, RemoveWorkspaceChoosesTheNextOneAndRefusesTheLast) {
    struct Case {
        size_t count, active, removed, next;
    };
    // Removing the active workspace 1 of three makes 0 the next. Removing 0 while 2 is active
    // gives 1, the same workspace one place further down. Removing one behind the active changes
    // nothing.
    for (const auto& c : {Case{3, 1, 1, 0}, Case{3, 2, 0, 1}, Case{3, 0, 2, 0}, Case{2, 1, 1, 0}}) {
        BrowserModel m = model_with(std::vector<size_t>(c.count, 1), c.active);
        // Read before the removal, since the workspace and its tabs are gone afterwards.
        const uint64_t gone = m.workspaces[c.removed].tabs[0].id;
        auto removed = remove_workspace(m, c.removed);
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->next_active, c.next);
        EXPECT_EQ(removed->tab_ids, std::vector<uint64_t>{gone});
        // The index must be valid as soon as the call returns, even before the caller shows
        // next_active.
        EXPECT_LT(m.active_workspace, m.workspaces.size());
        EXPECT_EQ(m.workspaces.size(), c.count - 1);
    }
    BrowserModel last = model_with({2});
    // The sole workspace is refused however many tabs it holds, so the model keeps at least one.
    EXPECT_FALSE(remove_workspace(last, 0));
    BrowserModel two = model_with({1, 2});
    EXPECT_FALSE(remove_workspace(two, 2));
    two.fullscreen_tab = two.workspaces[1].tabs[1].id;
    EXPECT_EQ(remove_workspace(two, 1)->dropped_fullscreen, two.fullscreen_tab);
}

TEST(TabModel, NewWorkspacesAreNamedAndGetFreshIds) {
    BrowserModel m = model_with({1});
    const uint64_t before = m.app_state.next_id;
    const size_t a = add_workspace(m, "", "");
    EXPECT_EQ(m.workspaces[a].name, "Arbeitsfläche 2");
    EXPECT_EQ(m.workspaces[a].icon, "\xE2\xAD\x90");
    // next_id is the last id given out, not the next free one: the counter rises first and the new
    // value is taken.
    EXPECT_EQ(m.workspaces[a].id, before + 1);
    const size_t b = add_workspace(m, "Arbeit", "💼");
    EXPECT_EQ(m.workspaces[b].name, "Arbeit");
    EXPECT_EQ(m.workspaces[b].icon, "💼");
    EXPECT_GT(m.workspaces[b].id, m.workspaces[a].id);
    EXPECT_EQ(m.active_workspace, 0u);  // added, not shown
    // An empty text means something else here than when adding: the name or icon stays as it is,
    // with no default put in.
    EXPECT_TRUE(edit_workspace(m, b, "", "📚"));
    EXPECT_EQ(m.workspaces[b].name, "Arbeit");
    EXPECT_EQ(m.workspaces[b].icon, "📚");
    EXPECT_FALSE(edit_workspace(m, 9, "X", ""));
}

// A few thousand random operations, each followed by what the shell does with its report (a
// new-tab tab for an emptied active workspace), checked against the invariants after each step.
TEST(TabModel, RandomOperationsKeepTheInvariants) {
    // The seed is fixed, so a failure comes back at the same step with the same operations.
    std::mt19937 rng(28);
    BrowserModel m = model_with({1});
    auto pick_id = [&]() -> uint64_t {
        std::vector<uint64_t> ids;
        for (auto& ws : m.workspaces)
            for (auto& t : ws.tabs) ids.push_back(t.id);
        // About one pick in eight is an id no tab has, to try the refusals too. 999999 lies far
        // above the few thousand ids this run hands out. The test for an empty list comes first,
        // as the modulo below needs at least one id.
        if (ids.empty() || rng() % 8 == 0) return 999999;
        return ids[rng() % ids.size()];
    };
    // The index has to be set first, because insert_tab puts the tab into the active workspace.
    auto show = [&](size_t index) {
        m.active_workspace = index;
        if (m.workspaces[index].tabs.empty()) insert_tab(m, fresh_tab(m));
    };
    for (int step = 0; step < 4000; ++step) {
        // The range reaches one past the last workspace, so now and then the index is invalid.
        // Removing and moving must refuse it themselves; showing indexes the vector directly and
        // is guarded in case 4.
        const uint64_t ws_index = rng() % (m.workspaces.size() + 1);
        switch (rng() % 8) {
            case 0:
                insert_tab(m, fresh_tab(m));
                break;
            case 1:
                if (auto r = remove_tab(m, pick_id()); r && r->active_workspace_emptied)
                    insert_tab(m, fresh_tab(m));
                break;
            case 2:
                select_tab(m, pick_id());
                break;
            case 3:
                // The generator gives 0 to 4294967295; less INT32_MAX that is -2147483647 to
                // 2147483648, so the steps are large and go both ways.
                if (auto id = cycle_target(m, static_cast<int64_t>(rng()) - INT32_MAX))
                    select_tab(m, *id);
                break;
            case 4:
                if (ws_index < m.workspaces.size()) show(ws_index);
                break;
            case 5:
                show(add_workspace(m, "", ""));
                break;
            case 6:
                // next_active counts in the list as it is after the removal, so it can be shown
                // directly.
                if (auto r = remove_workspace(m, ws_index)) show(r->next_active);
                break;
            case 7:
                if (auto r = move_tab(m, pick_id(), ws_index); r && r->source_active_emptied)
                    insert_tab(m, fresh_tab(m));
                break;
        }
        SCOPED_TRACE("step " + std::to_string(step));
        ASSERT_FALSE(m.workspaces.empty());
        ASSERT_LT(m.active_workspace, m.workspaces.size());
        // Just the active workspace must have a tab. The others may be empty until they are shown,
        // which is why the index check below skips empty ones.
        ASSERT_FALSE(m.workspaces[m.active_workspace].tabs.empty());
        std::set<uint64_t> ids;
        for (const auto& ws : m.workspaces) {
            if (!ws.tabs.empty()) {
                ASSERT_LT(ws.active, ws.tabs.size());
            }
            for (const auto& t : ws.tabs) {
                // One set for all workspaces: a tab that a move copied instead of taking out would
                // turn up twice.
                ASSERT_TRUE(ids.insert(t.id).second) << "tab id twice: " << t.id;
                // An id above the counter would be handed out a second time later on.
                ASSERT_LE(t.id, m.app_state.next_id);
            }
        }
    }
}

}  // namespace
}  // namespace tirvo
