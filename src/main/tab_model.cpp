/*
 * Does the index arithmetic behind opening, closing, moving and switching tabs and workspaces, on
 * the model alone. Most operations find a tab by its id with find_tab, change the vectors, and
 * then put the active index right. Positions and Tab pointers go stale with the next insertion or
 * removal, so ids are what callers should keep. An empty optional or false means that nothing was
 * changed.
 */
#include "main/tab_model.h"

#include <algorithm>

namespace tirvo::model {

std::optional<std::pair<size_t, size_t>> find_tab(const BrowserModel& model, uint64_t id) {
    for (size_t w = 0; w < model.workspaces.size(); ++w) {
        const auto& tabs = model.workspaces[w].tabs;
        for (size_t t = 0; t < tabs.size(); ++t) {
            if (tabs[t].id == id) return std::make_pair(w, t);
        }
    }
    return std::nullopt;
}

Tab* active_tab(BrowserModel& model) {
    if (model.active_workspace >= model.workspaces.size()) return nullptr;
    Workspace& ws = model.workspaces[model.active_workspace];
    // Also covers a workspace without tabs, where index 0 is not below a count of 0.
    if (ws.active >= ws.tabs.size()) return nullptr;
    return &ws.tabs[ws.active];
}

// count must not be 0, as it is the divisor; cycle_target returns before the call when there are
// no tabs. With active 0, delta −7 and count 5, the magnitude 7 leaves 2, d becomes 3 and the
// result is 3.
size_t cycled_index(size_t active, int64_t delta, size_t count) {
    // Euclidean remainder in unsigned arithmetic: no intermediate sum can overflow.
    const uint64_t n = count;
    const uint64_t a = active % n;
    uint64_t d;
    if (delta >= 0) {
        d = static_cast<uint64_t>(delta) % n;
    } else {
        // -(delta) as unsigned, also for INT64_MIN.
        const uint64_t magnitude = static_cast<uint64_t>(-(delta + 1)) + 1;
        // The outer remainder matters when the magnitude is a multiple of n: for −5 and n = 5, n −
        // 0 would be 5, and d must be 0.
        d = (n - magnitude % n) % n;
    }
    return static_cast<size_t>((a + d) % n);  // a, d < n, so a + d < 2n fits
}

bool select_tab(BrowserModel& model, uint64_t id) {
    auto pos = find_tab(model, id);
    if (!pos) return false;
    model.active_workspace = pos->first;
    model.workspaces[pos->first].active = pos->second;
    return true;
}

std::optional<uint64_t> cycle_target(const BrowserModel& model, int64_t delta) {
    if (model.active_workspace >= model.workspaces.size()) return std::nullopt;
    const Workspace& ws = model.workspaces[model.active_workspace];
    if (ws.tabs.empty()) return std::nullopt;
    return ws.tabs[cycled_index(ws.active, delta, ws.tabs.size())].id;
}

// Needs a valid active_workspace, which is not checked here.
size_t insert_tab(BrowserModel& model, Tab tab) {
    Workspace& ws = model.workspaces[model.active_workspace];
    // With active 2 of five tabs the new one goes to 3; in an empty workspace the minimum turns 1
    // into 0.
    const size_t at = std::min(ws.active + 1, ws.tabs.size());
    ws.tabs.insert(ws.tabs.begin() + static_cast<std::ptrdiff_t>(at), std::move(tab));
    ws.active = at;
    return at;
}

std::optional<RemovedTab> remove_tab(BrowserModel& model, uint64_t id) {
    auto pos = find_tab(model, id);
    if (!pos) return std::nullopt;
    const auto [w, t] = *pos;
    Workspace& ws = model.workspaces[w];
    ws.tabs.erase(ws.tabs.begin() + static_cast<std::ptrdiff_t>(t));
    const size_t n = ws.tabs.size();
    // Take tabs A B C D. With C active, removing A lowers the index from 2 to 1, still C; removing
    // C keeps 2, which is now D. With D active, removing D leaves 3 past the end, so it drops to
    // 2. An emptied workspace stays at 0.
    if ((t < ws.active || ws.active >= n) && ws.active > 0) --ws.active;
    RemovedTab removed;
    removed.workspace = w;
    removed.index = t;
    removed.active_workspace_emptied = ws.tabs.empty() && w == model.active_workspace;
    removed.was_fullscreen = model.fullscreen_tab == id;
    return removed;
}

size_t add_workspace(BrowserModel& model, const std::string& name, const std::string& icon) {
    const uint64_t id = take_id(model);
    Workspace ws;
    // The number comes from the current count, so a name can recur after a deletion; the id is
    // what tells workspaces apart.
    ws.name = name.empty() ? "Arbeitsfläche " + std::to_string(model.workspaces.size() + 1) : name;
    ws.icon = icon.empty() ? "\xE2\xAD\x90" : icon;  // U+2B50 WHITE MEDIUM STAR
    ws.id = id;
    model.workspaces.push_back(std::move(ws));
    return model.workspaces.size() - 1;
}

bool edit_workspace(BrowserModel& model, uint64_t index, const std::string& name,
                    const std::string& icon) {
    if (index >= model.workspaces.size()) return false;
    Workspace& ws = model.workspaces[index];
    // An empty string means "leave as it is", so a name or icon cannot be cleared this way.
    if (!name.empty()) ws.name = name;
    if (!icon.empty()) ws.icon = icon;
    return true;
}

std::optional<RemovedWorkspace> remove_workspace(BrowserModel& model, uint64_t index) {
    if (model.workspaces.size() < 2 || index >= model.workspaces.size()) return std::nullopt;
    const size_t a = model.active_workspace;
    RemovedWorkspace removed;
    // The ids must be collected before the erase destroys the tabs: delete_workspace needs them to
    // release the views.
    for (const Tab& tab : model.workspaces[index].tabs) {
        if (model.fullscreen_tab == tab.id) removed.dropped_fullscreen = tab.id;
        removed.tab_ids.push_back(tab.id);
    }
    model.workspaces.erase(model.workspaces.begin() + static_cast<std::ptrdiff_t>(index));
    // With workspace 2 active of four, removing 2 gives 0, removing 1 gives 1, and removing 3
    // gives 2.
    if (index == a) {
        removed.next_active = 0;
    } else if (index < a) {
        removed.next_active = a - 1;
    } else {
        removed.next_active = a;
    }
    // Valid at once, before the shell selects next_active.
    model.active_workspace = std::min(model.active_workspace, model.workspaces.size() - 1);
    return removed;
}

std::optional<MovedTab> move_tab(BrowserModel& model, uint64_t id, uint64_t target) {
    auto pos = find_tab(model, id);
    if (!pos || pos->first == target || target >= model.workspaces.size()) return std::nullopt;
    const auto [w, t] = *pos;
    Workspace& source = model.workspaces[w];
    Tab tab = std::move(source.tabs[t]);
    source.tabs.erase(source.tabs.begin() + static_cast<std::ptrdiff_t>(t));
    if (source.active >= source.tabs.size())
        source.active = source.tabs.empty() ? 0 : source.tabs.size() - 1;
    // The target's active index is left alone; moving a tab does not show it there.
    model.workspaces[target].tabs.push_back(std::move(tab));
    return MovedTab{model.workspaces[w].tabs.empty() && w == model.active_workspace};
}

WindowMoves move_tabs_in_window(BrowserModel& model, const std::vector<uint64_t>& ids,
                                int64_t index) {
    WindowMoves out;
    size_t total = 0;
    for (const Workspace& ws : model.workspaces) total += ws.tabs.size();
    // Keeps total - 1 below from wrapping round.
    if (total == 0) return out;
    int64_t want = index;
    for (uint64_t id : ids) {
        auto pos = find_tab(model, id);
        if (!pos) continue;
        size_t start = 0;
        for (size_t w = 0; w < pos->first; ++w) start += model.workspaces[w].tabs.size();
        Workspace& ws = model.workspaces[pos->first];
        const size_t target = want < 0 || static_cast<uint64_t>(want) >= total
                                  ? total - 1
                                  : static_cast<size_t>(want);
        // Turns the window position into one within the tab's own workspace. With workspaces of 3
        // and 4 tabs, the second starts at 3: target 5 gives 2, target 1 gives 0. The workspace
        // holds this tab, so its size is at least 1.
        const size_t local = target < start ? 0 : std::min(target - start, ws.tabs.size() - 1);
        // Remembered by id, because the erase and insert below shift the indexes.
        const uint64_t shown = ws.tabs[ws.active < ws.tabs.size() ? ws.active : 0].id;
        if (local != pos->second) {
            Tab tab = std::move(ws.tabs[pos->second]);
            ws.tabs.erase(ws.tabs.begin() + static_cast<std::ptrdiff_t>(pos->second));
            ws.tabs.insert(ws.tabs.begin() + static_cast<std::ptrdiff_t>(local), std::move(tab));
            for (size_t t = 0; t < ws.tabs.size(); ++t) {
                if (ws.tabs[t].id == shown) ws.active = t;
            }
            out.changed = true;
        }
        out.moves.push_back({id, start + pos->second, start + local});
        // Counts on from the position asked for, not the clamped one. After the end, want equals
        // total and means the end again, so index −1 puts the tabs there in the order of ids.
        want = static_cast<int64_t>(target) + 1;
    }
    return out;
}

}  // namespace tirvo::model
