/*
 * Owns the engine views of the tabs in a map keyed by tab id. The pointers that of and first_in
 * give out are borrowed and last until the view is replaced or released, while take passes
 * ownership to the caller.
 */
#include "main/tab_views.h"

#include <utility>

namespace tirvo {

platform::WebView* TabViews::of(uint64_t id) const {
    auto it = tab_views_.find(id);
    return it == tab_views_.end() ? nullptr : it->second.get();
}

void TabViews::put(uint64_t id, std::unique_ptr<platform::WebView> view) {
    // A null view is not stored, so a tab found in the map has a view.
    if (!view) {
        release(id);
        return;
    }
    tab_views_[id] = std::move(view);
}

std::unique_ptr<platform::WebView> TabViews::take(uint64_t id) {
    auto it = tab_views_.find(id);
    if (it == tab_views_.end()) return nullptr;
    auto view = std::move(it->second);
    tab_views_.erase(it);
    return view;
}

void TabViews::release(uint64_t id) {
    // The view is destroyed after it has left the registry, so that anything its destruction
    // reaches finds the registry whole.
    auto view = take(id);
    view.reset();
}

void TabViews::release_all() {
    while (!tab_views_.empty()) release(tab_views_.begin()->first);
    popup.reset();
    spare.reset();
    address_spare.reset();
}

// Tabs without a view are passed over; null when none has one.
platform::WebView* TabViews::first_in(const BrowserModel& model) const {
    for (const Workspace& ws : model.workspaces) {
        for (const Tab& tab : ws.tabs) {
            if (auto* view = of(tab.id)) return view;
        }
    }
    return nullptr;
}

}  // namespace tirvo
